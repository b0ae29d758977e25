/*
 * Checks, stores and lists an account's prompt templates. Text fields pass through
 * check_template_fields and pictures through encode_template_thumbnail, which both throw a refusal
 * text before anything is stored. The row functions check nothing themselves, so they expect
 * values that have been through these steps.
 */
#include "rendering/templates.hpp"

#include "rendering/images.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/image.hpp"
#include "util/text.hpp"

namespace vq::rendering {

json::value PromptTemplate::to_json() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["prompt"] = prompt;
  o["description"] = description;
  // The tags go out as the stored JSON text, not as a nested array.
  o["tags"] = tags;
  o["thumbnailUrl"] = thumbnail_url ? json::value(*thumbnail_url) : json::value(nullptr);
  o["createdAt"] = created_at;
  o["updatedAt"] = updated_at;
  o["usageCount"] = usage_count;
  return o;
}

// Name and prompt are refused when blank or too long, while description and tags are cut to fit.
// Lengths are counted in scalars after trimming.
TemplateFields check_template_fields(std::string_view name, std::string_view prompt,
                                     const std::optional<std::string>& description,
                                     const std::optional<std::vector<std::string>>& tags) {
  TemplateFields out;
  auto n = text::trim(name);
  if (n.empty() || text::scalar_count(n) > kMaxTemplateNameChars) throw Error(kTemplateNameInvalid);
  out.name = n;
  auto p = text::trim(prompt);
  if (p.empty() || text::scalar_count(p) > kMaxTemplatePromptChars) throw Error(kTemplatePromptInvalid);
  out.prompt = p;
  if (description) out.description = text::cut_scalars(text::trim(*description), kMaxTemplateDescriptionChars);
  json::array kept;
  if (tags)
    for (const auto& tag : *tags) {
      // The limit counts kept tags, so blank ones use up no place. Tags beyond it are dropped
      // without an error, and duplicates stay.
      if (kept.size() == kMaxTemplateTags) break;
      auto t = text::cut_scalars(text::trim(tag), kMaxTemplateTagChars);
      if (!t.empty()) kept.emplace_back(t);
    }
  // Absent tags and tags that are all blank both become "[]".
  out.tags = json::write(kept);
  return out;
}

std::string encode_template_thumbnail(std::string_view data_url) {
  constexpr std::string_view kPrefix = "data:image/";
  constexpr std::string_view kMarker = ";base64,";
  auto url = text::trim(data_url);
  if (!url.starts_with(kPrefix)) throw Error(kThumbnailNotDataUrl);
  auto rest = url.substr(kPrefix.size());
  // For "data:image/png;base64,AAAA" rest is "png;base64,AAAA", the marker is at 3 and the payload
  // starts at 3 + 8 = 11. The declared type in front of the marker is not compared with the bytes.
  auto at = rest.find(kMarker);
  if (at == std::string_view::npos) throw Error(kThumbnailNotBase64);
  auto bytes = base64::decode(text::trim(rest.substr(at + kMarker.size())));
  if (!bytes) throw Error(kThumbnailUndecodable);
  // The bound applies to the decoded bytes and comes before the picture is opened. An empty
  // payload gets the same refusal text.
  if (bytes->empty() || bytes->size() > kMaxTemplateThumbnailBytes) throw Error(kThumbnailTooLarge);
  std::string fault;
  auto jpeg = image::encode_jpeg_fitted_bounded(*bytes, kTemplateThumbnailSide, kTemplateThumbnailQuality, &fault);
  if (!jpeg) throw Error(image::refusal_text(fault, kThumbnailUnsupported));
  // The result is a JPEG whatever type was sent, so the type is fixed here.
  return image_data_url("image/jpeg", *jpeg);
}

// Read by position, in the order of kTemplateColumns.
PromptTemplate read_prompt_template_row(const Stmt& row) {
  PromptTemplate t;
  t.id = row.text(0);
  t.name = row.text(1);
  t.prompt = row.text(2);
  t.description = row.text(3);
  t.tags = row.text(4);
  t.thumbnail_url = row.opt_text(5);
  t.created_at = row.text(6);
  t.updated_at = row.text(7);
  t.usage_count = row.int64(8);
  return t;
}

std::vector<PromptTemplate> list_prompt_templates(AccountRows& rows, std::uint32_t limit) {
  auto st = rows.prepare(std::string("SELECT ") + kTemplateColumns +
                         "\nFROM prompt_templates WHERE account = :account ORDER BY updated_at DESC LIMIT ?1");
  st.bind(1, static_cast<std::int64_t>(limit));
  std::vector<PromptTemplate> out;
  while (st.step()) out.push_back(read_prompt_template_row(st));
  return out;
}

// The conflict target is account and id together, so two accounts may hold the same id. On an
// update created_at and usage_count are left out: a template used 7 times and saved again with a
// count of 0 stays at 7.
void upsert_prompt_template(AccountRows& rows, const PromptTemplate& t) {
  rows.prepare(
          "INSERT INTO prompt_templates\n"
          "(id, name, prompt, description, tags, thumbnail_url, created_at, updated_at, usage_count, account)\n"
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, :account)\n"
          "ON CONFLICT(account, id) DO UPDATE SET\n"
          "name = excluded.name,\n"
          "prompt = excluded.prompt,\n"
          "description = excluded.description,\n"
          "tags = excluded.tags,\n"
          "thumbnail_url = excluded.thumbnail_url,\n"
          "updated_at = excluded.updated_at")
      .bind(1, t.id)
      .bind(2, t.name)
      .bind(3, t.prompt)
      .bind(4, t.description)
      .bind(5, t.tags)
      .bind(6, t.thumbnail_url)
      .bind(7, t.created_at)
      .bind(8, t.updated_at)
      .bind(9, t.usage_count)
      .exec();
}

// The count is raised inside the statement, so no earlier read can go stale. updated_at stays, so
// use does not reorder the list, and an unknown id changes nothing.
void use_prompt_template(AccountRows& rows, std::string_view id) {
  rows.prepare("UPDATE prompt_templates SET usage_count = usage_count + 1 WHERE account = :account AND id = ?1")
      .bind(1, id)
      .exec();
}

// Deleting an id the account does not have is no error; the number of changed rows is not looked
// at.
void delete_prompt_template(AccountRows& rows, std::string_view id) {
  rows.prepare("DELETE FROM prompt_templates WHERE account = :account AND id = ?1").bind(1, id).exec();
}

}  // namespace vq::rendering
