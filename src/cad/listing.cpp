/*
 * Reads a plug-in's JSON answer into layers or buckets, or into nothing at the first breach of the
 * format. Both readers get their rows from listing_rows, which looks for the list and its count at
 * several places and checks that they agree. Each row is then checked, copied and tested for
 * duplicates. The row pointers aim into the caller's JSON value, while the returned vectors own
 * their text.
 */
#include "cad/listing.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "util/text.hpp"

namespace vq::cad {

namespace {

// The JSON library holds a parsed 5 as a signed integer and uses the unsigned kind for larger
// values, so both are accepted. A negative number or 3.0 gives nothing.
std::optional<std::uint64_t> unsigned_of(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// The one array under `key`, the same at every place it occurs.
enum class Found { absent, broken, ok };
Found find_list(const json::value& result, std::string_view key, const json::array*& out) {
  auto at = result_member_places(result, key);
  if (at.empty()) return Found::absent;
  if (!at.front()->is_array()) return Found::broken;
  // Repeats of the list are fine when equal; if two places differ, there is no telling which one
  // holds, so the listing is refused.
  for (const auto* v : at)
    if (*v != *at.front()) return Found::broken;
  out = &at.front()->get_array();
  return Found::ok;
}

// The rows of the listing: "items" with its required "count", or the older
// list under `legacy_key` whose count, when given, must agree.
const json::array* listing_rows(const json::value& result, std::string_view legacy_key) {
  const json::array* rows = nullptr;
  bool count_required = true;
  // Only a missing "items" leads to the older key. One that is present but broken, null included,
  // ends the reading.
  switch (find_list(result, "items", rows)) {
    case Found::broken:
      return nullptr;
    case Found::ok:
      break;
    case Found::absent:
      if (find_list(result, legacy_key, rows) != Found::ok) return nullptr;
      count_required = false;
      break;
  }
  auto counts = result_member_places(result, "count");
  if (counts.empty() && count_required) return nullptr;
  // Each count found must match: with 3 rows, a 3 at the root and a 2 under "data" refuse the
  // listing.
  for (const auto* c : counts) {
    auto n = unsigned_of(*c);
    if (!n || *n != rows->size()) return nullptr;
  }
  return rows;
}

// A flag that may be left out: anything but a boolean (null too) breaks the row.
bool optional_flag(const json::object& row, std::string_view key, std::optional<bool>& out) {
  const auto* v = row.if_contains(key);
  if (!v) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

// A text that may be left out: anything but a string breaks the row.
bool optional_text(const json::object& row, std::string_view key, std::string& out) {
  const auto* v = row.if_contains(key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// Unlike the flags, a malformed object count does not break the row; it reads as unknown.
std::optional<std::uint64_t> count_of(const json::object& row) {
  const auto* v = row.if_contains("objectCount");
  return v ? unsigned_of(*v) : std::nullopt;
}

}  // namespace

std::vector<const json::value*> result_member_places(const json::value& result, std::string_view key) {
  std::vector<const json::value*> found;
  // The key is spliced into a JSON pointer unescaped, so it must not contain "/" or "~". A missing
  // path sets ec and yields null instead of throwing.
  for (std::string_view prefix : {"/", "/data/", "/result/", "/data/result/"}) {
    std::string ptr(prefix);
    ptr += key;
    boost::system::error_code ec;
    if (const auto* v = result.find_pointer(ptr, ec)) found.push_back(v);
  }
  return found;
}

std::optional<std::vector<ListedLayer>> read_layer_listing(const json::value& result) {
  const auto* rows = listing_rows(result, "layers");
  if (!rows) return std::nullopt;
  std::vector<ListedLayer> out;
  out.reserve(rows->size());
  std::set<std::string> names;  // trimmed, ASCII letters folded
  for (const auto& r : *rows) {
    const auto* o = r.if_object();
    if (!o) return std::nullopt;
    const auto* name = o->if_contains("name");
    if (!name || !name->is_string() || text::trim(name->get_string()).empty()) return std::nullopt;
    ListedLayer l;
    l.name = std::string(name->get_string());
    std::optional<bool> frozen;
    if (!optional_flag(*o, "visible", l.visible) || !optional_flag(*o, "frozen", frozen)) return std::nullopt;
    // A missing "frozen" means false, while a missing "visible" stays unknown.
    l.frozen = frozen.value_or(false);
    l.object_count = count_of(*o);
    // "Walls" and " walls " count as one name, and the clash refuses the whole listing, not just
    // the second row.
    if (!names.insert(text::ascii_lower(text::trim(l.name))).second) return std::nullopt;
    out.push_back(std::move(l));
  }
  return out;
}

std::optional<std::vector<ListedBucket>> read_bucket_listing(const json::value& result) {
  const auto* rows = listing_rows(result, "buckets");
  if (!rows) return std::nullopt;
  std::vector<ListedBucket> out;
  out.reserve(rows->size());
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& r : *rows) {
    const auto* o = r.if_object();
    if (!o) return std::nullopt;
    const auto* id = o->if_contains("id");
    if (!id || !id->is_string() || text::trim(id->get_string()).empty()) return std::nullopt;
    ListedBucket b;
    b.id = std::string(id->get_string());
    if (!optional_text(*o, "kind", b.kind) || !optional_text(*o, "name", b.name) ||
        !optional_flag(*o, "visible", b.visible))
      return std::nullopt;
    b.object_count = count_of(*o);
    // Kind and id are compared as written, without trimming or folding. One id may appear under
    // two kinds; a missing kind counts as the empty text.
    if (!keys.emplace(b.kind, b.id).second) return std::nullopt;
    out.push_back(std::move(b));
  }
  return out;
}

// The match is exact, so the platform must come in lower case.
bool lists_buckets(std::string_view platform) { return platform == "revit" || platform == "sketchup"; }

}  // namespace vq::cad
