/*
 * Prepares a group draft for saving and turns the server's group records into the shape the user
 * interface gets. Saving refuses bad ids, unknown colours and too many members, but repairs the
 * name and comment. Reading fills missing fields with defaults, yet a record without its two ids
 * is an error for the whole answer.
 */
#include "canvas/groups.hpp"

#include <algorithm>

#include "api/send_mode.hpp"
#include "canvas/canvas_color.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace vq::canvas {

namespace {

// Repairs broken UTF-8 first, so the character walk and the cuts below work on whole characters.
std::string valid_utf8(std::string_view s) { return text::is_valid_utf8(s) ? std::string(s) : text::lossy_utf8(s); }

}  // namespace

std::string normalize_group_comment(std::string_view comment) {
  const std::string valid = valid_utf8(comment);
  const std::string_view s = valid;
  std::string kept;
  // A UTF-8 character takes at most four bytes, so this covers the longest result without
  // reserving for text that will be cut off.
  kept.reserve(std::min(s.size(), kGroupCommentMax * 4));
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < kGroupCommentMax) {
    const auto start = i;
    char32_t cp = text::next_scalar(s, i);
    if (cp == '\r') {
      // CR LF is consumed as a pair and counts as one character.
      if (i < s.size() && s[i] == '\n') ++i;
      kept.push_back('\n');
    } else if (cp == '\n' || cp == '\t' || !text::is_control(cp)) {
      kept.append(s.substr(start, i - start));
    } else {
      // Skips the count below, so dropped control characters do not use up the limit.
      continue;
    }
    ++count;
  }
  // Trimming comes after the cut, so leading white space has already used part of the limit.
  return std::string(text::trim(kept));
}

std::string normalize_group_name(std::string_view name) {
  const std::string valid = valid_utf8(name);
  // Trimmed before the cut: 79 letters, a space and more text keep that space as the 80th
  // character.
  auto cut = text::cut_scalars(text::trim(valid), kGroupNameMax);
  return cut.empty() ? std::string(kGroupDefaultName) : std::string(cut);
}

json::object build_group_save_body(const GroupDraft& d) {
  api::validate_project_id(d.project_id);
  if (d.id) api::validate_project_id(*d.id);
  // The default covers a missing colour only; an empty or differently cased one is refused below.
  const std::string color = d.color.value_or(std::string(kGroupDefaultColor));
  if (!is_canvas_color(color)) throw Error(std::string(kGroupColorUnsupported));
  // Counts the ids as given, repeats included; repeats are also kept in the body.
  if (d.member_ids.size() > kGroupMaxMembers) throw Error(std::string(kGroupTooManyMembers));
  json::array members;
  members.reserve(d.member_ids.size());
  for (const auto& m : d.member_ids) {
    api::validate_project_id(m);
    members.emplace_back(m);
  }
  return json::object{{"name", normalize_group_name(d.name)},
                      {"color", color},
                      {"memberIds", std::move(members)},
                      {"comment", normalize_group_comment(d.comment.value_or(""))}};
}

std::optional<json::object> read_canvas_group(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  auto id = json::get_string(o, "id");
  auto project = json::get_string(o, "projectId");
  if (!id || !project) return std::nullopt;
  auto text_or = [&](std::string_view key, std::string_view fallback) {
    return std::string(json::get_string(o, key).value_or(fallback));
  };
  json::array members;
  if (auto* m = json::find(o, "memberIds"); m && m->is_array())
    for (const auto& e : m->get_array())
      if (e.is_string()) members.push_back(e);
  json::value author = nullptr;
  if (auto a = json::get_string(o, "author")) author = std::string(*a);
  // A record without a text time gets the current one, so reading it twice can give different
  // values.
  auto updated = json::get_string(o, "updatedAt");
  return json::object{{"id", std::string(*id)},
                      {"projectId", std::string(*project)},
                      {"name", text_or("name", kGroupDefaultName)},
                      {"color", text_or("color", kGroupDefaultColor)},
                      {"memberIds", std::move(members)},
                      {"comment", text_or("comment", "")},
                      {"author", std::move(author)},
                      {"updatedAt", updated ? std::string(*updated) : time::now_utc_text()}};
}

json::array read_canvas_group_list(const json::value& answer) {
  const json::value* groups = answer.is_object() ? json::find(answer.get_object(), "groups") : nullptr;
  if (!groups || !groups->is_array()) throw Error(std::string(kGroupAnswerInvalid));
  json::array out;
  out.reserve(groups->get_array().size());
  for (const auto& g : groups->get_array()) {
    auto read = read_canvas_group(g);
    // One unreadable group fails the list, so no group disappears silently.
    if (!read) throw Error(std::string(kGroupAnswerInvalid));
    out.emplace_back(std::move(*read));
  }
  return out;
}

json::object read_saved_canvas_group(const json::value& answer) {
  auto read = read_canvas_group(answer);
  if (!read) throw Error(std::string(kGroupAnswerInvalid));
  return std::move(*read);
}

}  // namespace vq::canvas
