/*
 * Reads and edits the project list inside a back-end answer, and checks project names. Every list
 * operation first finds the array through project_list and does nothing, or returns nothing, when
 * there is none. Some functions change the answer in place or hand out pointers into it, while the
 * summary readers build new objects and leave it as it was.
 */
#include "workshare/projects.hpp"

#include <algorithm>
#include <initializer_list>

#include "util/error.hpp"
#include "util/image.hpp"
#include "util/text.hpp"

namespace vq::workshare {

namespace {

constexpr std::size_t kMaxSummaryThumbnailBytes = 524'288;
constexpr std::size_t kMaxProjectNameChars = 160;

// The first of `keys` whose value is a text, trimmed (a blank one is still
// the one taken); nothing when none is a text.
std::optional<std::string_view> first_text(const json::object& o, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto s = json::get_string(o, key)) return text::trim(*s);
  return std::nullopt;
}

}  // namespace

const json::array* project_list(const json::value& answer) {
  if (auto* a = answer.if_array()) return a;
  auto* o = answer.if_object();
  if (!o) return nullptr;
  for (std::string_view key : {"items", "projects", "data"})
    if (auto* v = json::find(*o, key); v && v->is_array()) return &v->get_array();
  return nullptr;
}

// Casting const away is sound because the caller's answer is itself not const.
json::array* project_list(json::value& answer) {
  return const_cast<json::array*>(project_list(static_cast<const json::value&>(answer)));
}

void remove_modeling_library(json::value& answer) {
  auto* list = project_list(answer);
  if (!list) return;
  // The name is compared untrimmed and "title" is not consulted; items without a text name stay in
  // the list.
  auto is_library = [](const json::value& item) {
    auto* o = item.if_object();
    if (!o) return false;
    auto name = json::get_string(*o, "name");
    return name && *name == kModelingLibraryName;
  };
  list->erase(std::remove_if(list->begin(), list->end(), is_library), list->end());
}

// The pointers lead into the project itself, so use them before its members or the list around it
// change.
std::vector<json::value*> project_pictures(json::value& project) {
  std::vector<json::value*> out;
  if (auto* o = project.if_object())
    for (std::string_view key : {"thumbnailUrl", "thumbnail_url"})
      if (auto* v = o->if_contains(key)) out.push_back(v);
  return out;
}

// The two spellings are judged separately. A value that is no text, such as a number, also becomes
// null, and the key itself remains.
void drop_unfit_project_sources(json::value& answer) {
  auto* list = project_list(answer);
  if (!list) return;
  for (auto& item : *list)
    if (auto* o = item.if_object())
      for (std::string_view key : {"thumbnailUrl", "thumbnail_url"})
        if (auto* v = o->if_contains(key); v && !v->is_null())
          if (auto* s = v->if_string(); !s || !image::is_picture_source(json::view(*s))) *v = nullptr;
}

std::vector<json::value*> listed_project_pictures(json::value& answer) {
  std::vector<json::value*> out;
  if (auto* list = project_list(answer))
    for (auto& item : *list)
      for (auto* v : project_pictures(item)) out.push_back(v);
  return out;
}

// Only the id is required; another field that is missing or unusable is left out of the summary.
std::optional<json::object> read_project_list_item(const json::value& item) {
  auto* o = item.if_object();
  if (!o) return std::nullopt;
  auto raw_id = json::get_string(*o, "id");
  if (!raw_id) return std::nullopt;
  auto id = text::trim(*raw_id);
  if (id.empty()) return std::nullopt;
  json::object out;
  out["id"] = id;
  // A blank "name" still hides "title": {"name": " ", "title": "A"} gives a summary without a
  // name. The date below follows the same rule.
  if (auto name = first_text(*o, {"name", "title"}); name && !name->empty()) out["name"] = *name;
  if (auto at = first_text(*o, {"updatedAt", "updated_at", "lastOpenedAt"}); at && !at->empty())
    out["updatedAt"] = *at;
  // Untrimmed: the picture rule reads the value exactly as the page would.
  for (std::string_view key : {"thumbnailUrl", "thumbnail_url"}) {
    auto thumb = json::get_string(*o, key);
    // Only a value that is no text lets the second spelling have its turn.
    if (!thumb) continue;
    if (thumb->size() <= kMaxSummaryThumbnailBytes && image::is_picture_source(*thumb)) out["thumbnailUrl"] = *thumb;
    // The first text settles the matter even when it was refused: an oversized thumbnailUrl is not
    // replaced by thumbnail_url.
    break;
  }
  return out;
}

json::array read_project_summaries(const json::value& answer) {
  json::array out;
  if (auto* list = project_list(answer))
    for (const auto& item : *list)
      if (auto summary = read_project_list_item(item)) out.emplace_back(std::move(*summary));
  return out;
}

std::string validate_project_name(std::string_view name) {
  auto trimmed = text::trim(name);
  // Length is measured after trimming and in characters, not bytes: 160 Hangul syllables pass
  // although they take 480 bytes in UTF-8.
  if (trimmed.empty() || text::scalar_count(trimmed) > kMaxProjectNameChars) throw Error(std::string(kBadProjectName));
  return std::string(trimmed);
}

}  // namespace vq::workshare
