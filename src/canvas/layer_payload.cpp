/*
 * Rebuilds a layer session payload as a new object that holds only known keys with cleaned and
 * bounded values. The walk goes through groups, merges, canvas groups, notes and view in that
 * order, and the first broken rule throws a Refusal, which the public entry point turns into the
 * returned message. The order of the checks therefore decides which message appears when several
 * things are wrong. Input and result are both measured against the same size budget.
 */
#include "canvas/layer_payload.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "canvas/canvas_color.hpp"
#include "util/text.hpp"

namespace vq::canvas {

namespace {

using json::array;
using json::object;
using json::value;

constexpr const char* kTooBig = "레이어 세션 payload가 너무 큽니다";
constexpr const char* kNotObject = "레이어 세션 payload 형식이 올바르지 않습니다";
constexpr const char* kNeedGroups = "레이어 세션에는 groups 배열이 필요합니다";
constexpr const char* kTooManyGroups = "레이어 세션 그룹은 100개 이하여야 합니다";
constexpr const char* kBadGroup = "레이어 그룹 형식이 올바르지 않습니다";
constexpr const char* kDuplicateGroupId = "레이어 그룹 id가 중복되었습니다";
constexpr const char* kBadItemId = "레이어 그룹 id 형식이 올바르지 않습니다";
constexpr const char* kNeedName = "레이어 그룹 이름이 필요합니다";
constexpr const char* kBadColor = "지원하지 않는 레이어 그룹 색상입니다";
constexpr const char* kBadCoordinate = "레이어 그룹 좌표가 올바르지 않습니다";
constexpr const char* kNeedLayerNames = "레이어 그룹에는 layerNames 배열이 필요합니다";
constexpr const char* kTooManyLayers = "레이어 그룹의 레이어는 1000개 이하여야 합니다";
constexpr const char* kBadLayerName = "레이어 이름 형식이 올바르지 않습니다";
constexpr const char* kTooManyTargets = "레이어 대상은 1000개 이하여야 합니다";
constexpr const char* kBadTarget = "레이어 대상 형식이 올바르지 않습니다";
constexpr const char* kBadTargetKind = "레이어 대상 kind 형식이 올바르지 않습니다";
constexpr const char* kBadTargetId = "레이어 대상 id 형식이 올바르지 않습니다";
constexpr const char* kBadTargetName = "레이어 대상 name 형식이 올바르지 않습니다";
constexpr const char* kTooManyElementIds = "레이어 대상 elementIds는 10000개 이하여야 합니다";
constexpr const char* kBadElementId = "레이어 대상 elementIds 형식이 올바르지 않습니다";
constexpr const char* kTooManyFilters = "레이어 색상 필터는 1000개 이하여야 합니다";
constexpr const char* kBadFilter = "레이어 색상 필터 형식이 올바르지 않습니다";
constexpr const char* kFilterNeedsLayer = "레이어 색상 필터에는 layerName이 필요합니다";
constexpr const char* kFilterNeedsValue = "레이어 색상 필터에는 colorIndex, colorHex 또는 styleName이 필요합니다";
constexpr const char* kTooManyMerges = "레이어 세션 병합은 100개 이하여야 합니다";
constexpr const char* kBadMerge = "레이어 세션 병합 형식이 올바르지 않습니다";
constexpr const char* kTooManySessionIds = "레이어 세션 id가 너무 많습니다";
constexpr const char* kBadSessionId = "레이어 세션 id 형식이 올바르지 않습니다";
constexpr const char* kTooManyCanvasIds = "레이어 세션 캔버스 항목 id가 너무 많습니다";
constexpr const char* kBadCanvasId = "레이어 세션 캔버스 항목 id 형식이 올바르지 않습니다";
constexpr const char* kTooManyCanvasGroups = "레이어 세션 캔버스 그룹은 100개 이하여야 합니다";
constexpr const char* kBadCanvasGroup = "레이어 세션 캔버스 그룹 형식이 올바르지 않습니다";
constexpr const char* kTooManyNotes = "레이어 세션 메모는 100개 이하여야 합니다";
constexpr const char* kBadNote = "레이어 세션 메모 형식이 올바르지 않습니다";
constexpr const char* kBadSize = "레이어 세션 크기 값이 올바르지 않습니다";
constexpr const char* kBadView = "레이어 세션 보기 정보 형식이 올바르지 않습니다";
constexpr const char* kBadZoom = "레이어 세션 줌 값이 올바르지 않습니다";

// Caps groups, merges, canvas groups and notes, each list on its own; the next limit applies to
// the lists inside a record.
constexpr std::size_t kMaxRecords = 100;
constexpr std::size_t kMaxListEntries = 1000;
constexpr std::size_t kMaxElementIds = 10000;
constexpr std::size_t kMaxIdChars = 128;

// The first failing rule ends the walk; its text is the result.
struct Refusal {
  // Points to one of the constant messages above, so it stays valid while the stack unwinds.
  const char* text;
};
// Refusal does not derive from std::exception, so a handler for that type would not catch it.
[[noreturn]] void refuse(const char* text) { throw Refusal{text}; }

std::string_view sv(const json::string& s) { return {s.data(), s.size()}; }

const value* member(const object& o, std::string_view key) { return json::find(o, key); }

// Control characters, the space and every other White_Space code point.
bool space_like(char32_t cp) {
  // The second range runs from DEL through the C1 controls to the no-break space, 160.
  if (cp < 33 || (cp >= 127 && cp <= 160)) return true;
  // A shortcut for most non-ASCII text: no white space lies between 161 and 0x167F.
  if (cp < 0x1680) return false;
  return cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The scalar at s[i] and the index after it; ASCII without a call.
inline char32_t scalar_at(std::string_view s, std::size_t& i) {
  // The cast matters where char is signed: a byte above 127 would be negative and pass the ASCII
  // test.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return text::next_scalar(s, i);
}

bool id_char(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         (colon && c == ':');
}

bool id_text(std::string_view s, bool colon) {
  // The size is in bytes, which equals characters here because id_char admits ASCII alone.
  if (s.empty() || s.size() > kMaxIdChars) return false;
  return std::all_of(s.begin(), s.end(), [colon](char c) { return id_char(c, colon); });
}

// A missing value and one of another type both give nothing, so callers use their default instead
// of refusing. Numeric text such as "12" counts as another type.
std::optional<double> number(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

// Whole numbers of 64 bits, from either of the parser's integer kinds.
std::optional<std::int64_t> positive_integer(const value& v) {
  if (v.is_int64()) {
    if (v.get_int64() >= 1) return v.get_int64();
  } else if (v.is_uint64()) {
    // The upper bound is tested before the cast, so a value beyond the signed range is rejected
    // and cannot turn negative.
    if (v.get_uint64() >= 1 && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// Characters below 32 and 127 to 159 become spaces, nothing collapses;
// stops after max characters when max is given.
std::string controls_to_spaces(std::string_view s, std::size_t max) {
  std::string out;
  // With max at SIZE_MAX the product wraps to SIZE_MAX - 3, so the smaller value is still the
  // length of the text.
  out.reserve(std::min(s.size(), max * 4));
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < max) {
    const std::size_t start = i;
    const char32_t cp = scalar_at(s, i);
    if (text::is_control(cp))
      out += ' ';
    else
      out.append(s.data() + start, i - start);
    ++count;
  }
  return out;
}

// The cut to 255 characters comes before the trim, so leading spaces count: 255 of them followed
// by a name leave nothing and are refused. Inner runs of spaces stay as they are, unlike in
// normalize_layer_text.
std::string normalize_layer_name(std::string_view s) {
  std::string cleaned = controls_to_spaces(s, 255);
  std::string_view t = text::trim(cleaned);
  if (t.empty()) refuse(kBadLayerName);
  return std::string(t);
}

// A missing or blank id is replaced by one made from n, the record's position counted from 1, so
// the third record gets "group-3". A value that is not text, null included, is refused.
std::string normalize_item_id(const value* v, std::size_t n) {
  if (v) {
    if (!v->is_string()) refuse(kBadItemId);
    std::string_view t = text::trim(sv(v->get_string()));
    if (!t.empty()) {
      if (!id_text(t, false)) refuse(kBadItemId);
      return std::string(t);
    }
  }
  return "group-" + std::to_string(n);
}

std::string normalize_card_name(const value* v) {
  if (!v || !v->is_string()) refuse(kNeedName);
  // The 80 characters are counted after runs of white space have collapsed, and a name of white
  // space alone ends up empty.
  std::string name = normalize_layer_text(sv(v->get_string()), 80);
  if (name.empty()) refuse(kNeedName);
  return name;
}

// The fallback stands in for a missing or non-text colour; text that names no palette colour is
// refused even when a fallback exists. Letter case and outer white space do not matter.
std::string_view normalize_color(const value* v, std::optional<std::string_view> fallback) {
  if (!v || !v->is_string()) {
    if (!fallback) refuse(kBadColor);
    return *fallback;
  }
  const std::string lowered = text::ascii_lower(text::trim(sv(v->get_string())));
  for (std::string_view c : kCanvasColors)
    if (c == lowered) return c;
  refuse(kBadColor);
}

// Values out of range are pulled to the nearest bound, not refused. A width of 600.4 with bounds
// 160 and 520 rounds to 600 and becomes 520. Halves round away from zero.
double round_clamp(const value* v, double fallback, double lo, double hi, const char* fault) {
  const double d = number(v).value_or(fallback);
  // Must come before the clamp, which would let a NaN through unchanged.
  if (!std::isfinite(d)) refuse(fault);
  return std::clamp(std::round(d), lo, hi);
}

double normalize_coordinate(const value* v, double fallback) {
  return round_clamp(v, fallback, -1000000.0, 1000000.0, kBadCoordinate);
}

array normalize_layer_names(const value* v) {
  // The array itself is required, but it may be empty.
  if (!v || !v->is_array()) refuse(kNeedLayerNames);
  const array& in = v->get_array();
  if (in.size() > kMaxListEntries) refuse(kTooManyLayers);
  array out;
  out.reserve(in.size());  // no reallocation: the set views the stored strings
  std::unordered_set<std::string_view> seen;
  seen.reserve(in.size());
  for (const value& e : in) {
    if (!e.is_string()) refuse(kBadLayerName);
    std::string name = normalize_layer_name(sv(e.get_string()));
    // Names are compared after cleaning, so "A-1" and " A-1 " are one layer; the first one keeps
    // its place.
    if (seen.count(name)) continue;
    // The view must come from the stored element, since name is gone at the end of this round.
    seen.insert(sv(out.emplace_back(name).get_string()));
  }
  return out;
}

bool target_kind(std::string_view k) {
  static constexpr std::string_view kinds[] = {"tag",    "type",     "layer",     "group",    "family",
                                               "filter", "category", "component", "selection"};
  return std::find(std::begin(kinds), std::end(kinds), k) != std::end(kinds);
}

// Missing, not text and blank after cleaning all give the same message.
std::string required_text(const object& o, std::string_view key, std::size_t max, const char* fault) {
  const value* v = member(o, key);
  if (!v || !v->is_string()) refuse(fault);
  std::string t = normalize_layer_text(sv(v->get_string()), max);
  if (t.empty()) refuse(fault);
  return t;
}

array normalize_element_ids(const array& in) {
  // The limit applies to the list as given, before repeats are dropped.
  if (in.size() > kMaxElementIds) refuse(kTooManyElementIds);
  array out;
  out.reserve(in.size());
  std::unordered_set<std::int64_t> seen;
  seen.reserve(in.size());
  for (const value& e : in) {
    // A number of the double kind is refused here, even when it is whole.
    const auto id = positive_integer(e);
    if (!id) refuse(kBadElementId);
    // Keeps the first of each id in input order: 7, 7, 9 becomes 7, 9.
    if (seen.insert(*id).second) out.emplace_back(*id);
  }
  return out;
}

array normalize_layer_targets(const value* v) {
  array out;
  // Anything but an array counts as no targets; inside an array the entries are checked strictly.
  if (!v || !v->is_array()) return out;
  const array& in = v->get_array();
  if (in.size() > kMaxListEntries) refuse(kTooManyTargets);
  out.reserve(in.size());
  // Keys have the form kind:id. No kind contains a colon, so the first colon always ends the kind:
  // "layer:a:b" can only mean kind "layer" with id "a:b".
  std::unordered_set<std::string> seen;
  seen.reserve(in.size());
  for (const value& e : in) {
    if (!e.is_object()) refuse(kBadTarget);
    const object& o = e.get_object();
    const value* kv = member(o, "kind");
    if (!kv || !kv->is_string()) refuse(kBadTargetKind);
    std::string kind = text::ascii_lower(text::trim(sv(kv->get_string())));
    if (!target_kind(kind)) refuse(kBadTargetKind);
    std::string id = required_text(o, "id", 255, kBadTargetId);
    std::string name = required_text(o, "name", 255, kBadTargetName);
    // A repeat is dropped before its other keys are read, so they cannot fail.
    if (!seen.insert(kind + ":" + id).second) continue;

    std::string platform;
    // The platform is optional: a value that is not text, or is blank after cleaning, leaves the
    // key out.
    if (const value* p = member(o, "platform"); p && p->is_string())
      platform = normalize_layer_text(sv(p->get_string()), 32);
    const value* stable = member(o, "stableId");
    // Only an explicit false is carried over; true, a missing key and other types all leave the
    // key out of the result.
    const bool stable_false = stable && stable->is_bool() && !stable->get_bool();
    array ids;
    // A value that is not an array is ignored, but an array with a bad id or too many ids refuses
    // the whole payload.
    if (const value* ev = member(o, "elementIds"); ev && ev->is_array()) ids = normalize_element_ids(ev->get_array());

    object t;
    t.reserve(6);
    if (!platform.empty()) t.emplace("platform", platform);
    t.emplace("kind", kind);
    t.emplace("id", id);
    t.emplace("name", name);
    if (stable_false) t.emplace("stableId", false);
    if (!ids.empty()) t.emplace("elementIds", std::move(ids));
    out.emplace_back(std::move(t));
  }
  return out;
}

bool hex_color(std::string_view s) {
  // Exactly '#' and six digits: the short form "#abc" does not pass.
  if (s.size() != 7 || s[0] != '#') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

array normalize_layer_color_filters(const value* v) {
  array out;
  if (!v || !v->is_array()) return out;
  const array& in = v->get_array();
  if (in.size() > kMaxListEntries) refuse(kTooManyFilters);
  out.reserve(in.size());
  std::unordered_set<std::string> seen;
  seen.reserve(in.size());
  for (const value& e : in) {
    if (!e.is_object()) refuse(kBadFilter);
    const object& o = e.get_object();
    const value* lv = member(o, "layerName");
    if (!lv || !lv->is_string()) refuse(kFilterNeedsLayer);
    // The layer name gets the same cleaning as in layerNames, so a filter and its layer stay equal
    // as text.
    std::string layer = normalize_layer_name(sv(lv->get_string()));

    std::optional<std::int64_t> index;
    if (const value* iv = member(o, "colorIndex"); iv && (iv->is_int64() || iv->is_uint64())) {
      const auto n = positive_integer(*iv);
      // An index outside 1 to 255 is ignored, not refused, so the filter can still stand on its
      // hex colour or style.
      if (n && *n <= 255) index = n;
    }
    std::string hex;
    if (const value* hv = member(o, "colorHex"); hv && hv->is_string()) {
      std::string_view t = text::trim(sv(hv->get_string()));
      // A malformed hex colour is ignored in the same way as an unusable index.
      if (hex_color(t)) {
        hex = t;
        // Upper case makes "#ff00aa" and "#FF00AA" one filter in the duplicate check below.
        std::transform(hex.begin(), hex.end(), hex.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
      }
    }
    std::string style;
    if (const value* st = member(o, "styleName"); st && st->is_string()) {
      // Without a limit here, the trim comes before the cut, so leading spaces do not use up the
      // 255 characters. For layer names the order is the other way round.
      const std::string spaced = controls_to_spaces(sv(st->get_string()), SIZE_MAX);
      style = text::cut_scalars(text::trim(spaced), 255);
    }
    // Looks at what survived the cleaning: a filter whose one criterion is colorIndex 300 is
    // refused here.
    if (!index && hex.empty() && style.empty()) refuse(kFilterNeedsValue);

    // Each part keeps its slot even when empty: layer "A-1" with index 3 alone gives "A-1::3::::".
    // The same 3 given as a style name gives "A-1::::::3", so the two stay apart.
    std::string key = layer;
    key += "::";
    if (index) key += std::to_string(*index);
    key += "::";
    key += hex;
    key += "::";
    key += style;
    if (!seen.insert(std::move(key)).second) continue;

    object f;
    f.reserve(4);
    f.emplace("layerName", layer);
    // Missing criteria are written as null, so a filter always has all four keys, whereas a target
    // leaves its optional keys out.
    f.emplace("colorIndex", index ? value(*index) : value(nullptr));
    f.emplace("colorHex", hex.empty() ? value(nullptr) : value(hex));
    f.emplace("styleName", style.empty() ? value(nullptr) : value(style));
    out.emplace_back(std::move(f));
  }
  return out;
}

// Accepts ids such as "merge:a1" or "layer-group:a1" and stores them unchanged. Nothing is
// trimmed, so an id with a space around it is refused.
array normalize_canvas_item_ids(const value* v) {
  array out;
  if (!v || !v->is_array()) return out;
  const array& in = v->get_array();
  if (in.size() > kMaxListEntries) refuse(kTooManyCanvasIds);
  out.reserve(in.size());
  std::unordered_set<std::string_view> seen;  // views of the input's strings
  seen.reserve(in.size());
  for (const value& e : in) {
    if (!e.is_string()) refuse(kBadCanvasId);
    const std::string_view s = sv(e.get_string());
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) refuse(kBadCanvasId);
    const std::string_view prefix = s.substr(0, colon);
    // The split is at the first colon and the rest may not hold another, so "merge:a:b" is
    // refused, as is "merge:" with nothing after it.
    if ((prefix != "merge" && prefix != "layer-group") || !id_text(s.substr(colon + 1), false)) refuse(kBadCanvasId);
    if (seen.insert(s).second) out.emplace_back(e.get_string());
  }
  return out;
}

// Unlike canvas item ids, these are trimmed and may contain colons anywhere; a blank entry is
// refused, not skipped.
array normalize_source_group_ids(const value* v) {
  array out;
  if (!v || !v->is_array()) return out;
  const array& in = v->get_array();
  if (in.size() > kMaxListEntries) refuse(kTooManySessionIds);
  out.reserve(in.size());
  std::unordered_set<std::string_view> seen;  // views of the input's strings
  seen.reserve(in.size());
  for (const value& e : in) {
    if (!e.is_string()) refuse(kBadSessionId);
    const std::string_view t = text::trim(sv(e.get_string()));
    if (!id_text(t, true)) refuse(kBadSessionId);
    if (seen.insert(t).second) out.emplace_back(json::string(t));
  }
  return out;
}

bool has_targets(const object& o) {
  const value* t = member(o, "targets");
  return t && t->is_array() && !t->get_array().empty();
}

array normalize_layer_groups(const array& in) {
  if (in.size() > kMaxRecords) refuse(kTooManyGroups);
  array out;
  out.reserve(in.size());
  std::unordered_set<std::string> ids;
  ids.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (!in[i].is_object()) refuse(kBadGroup);
    const object& o = in[i].get_object();
    std::string id = normalize_item_id(member(o, "id"), i + 1);
    // Generated ids take part in the check: if the first group is called "group-2" and the second
    // has no id, the second also becomes "group-2" and the payload is refused.
    if (!ids.insert(id).second) refuse(kDuplicateGroupId);
    std::string name = normalize_card_name(member(o, "name"));
    // Groups must name a colour; merges, canvas groups and notes have a default.
    const std::string_view color = normalize_color(member(o, "color"), std::nullopt);
    array layers = normalize_layer_names(member(o, "layerNames"));
    array targets = normalize_layer_targets(member(o, "targets"));
    array filters = normalize_layer_color_filters(member(o, "layerColorFilters"));
    // Groups without a position are laid out in rows of three. Index 4 lands in column 1 of row 1:
    // x is 24 + 240 = 264 and y is 24 + 168 = 192.
    const double x = normalize_coordinate(member(o, "posX"), 24.0 + 240.0 * static_cast<double>(i % 3));
    // The integer division is needed to get the row number; it must happen before the conversion
    // to double.
    const double y = normalize_coordinate(member(o, "posY"), 24.0 + 168.0 * static_cast<double>(i / 3));

    object g;
    g.reserve(8);
    g.emplace("id", id);
    g.emplace("name", name);
    g.emplace("color", color);
    g.emplace("posX", x);
    g.emplace("posY", y);
    g.emplace("layerNames", std::move(layers));
    if (!targets.empty()) g.emplace("targets", std::move(targets));
    if (!filters.empty()) g.emplace("layerColorFilters", std::move(filters));
    out.emplace_back(std::move(g));
  }
  return out;
}

// Gives a pointer into the payload, so the payload must outlive its use. A missing key or another
// type gives null, which the callers treat as an empty list.
const array* optional_list(const object& payload, std::string_view key, const char* too_many) {
  const value* v = member(payload, key);
  if (!v || !v->is_array()) return nullptr;
  if (v->get_array().size() > kMaxRecords) refuse(too_many);
  return &v->get_array();
}

array normalize_layer_merges(const object& payload) {
  array out;
  const array* in = optional_list(payload, "merges", kTooManyMerges);
  if (!in) return out;
  out.reserve(in->size());
  for (std::size_t i = 0; i < in->size(); ++i) {
    if (!(*in)[i].is_object()) refuse(kBadMerge);
    const object& o = (*in)[i].get_object();
    // Ids of merges are not compared with each other or with those of the groups; a generated one
    // also starts with "group-".
    std::string id = normalize_item_id(member(o, "id"), i + 1);
    std::string name = normalize_card_name(member(o, "name"));
    const std::string_view color = normalize_color(member(o, "color"), "gray");
    // The default position is the same for every merge, with no grid as for groups.
    const double x = normalize_coordinate(member(o, "posX"), 288.0);
    const double y = normalize_coordinate(member(o, "posY"), 24.0);
    array layers = normalize_layer_names(member(o, "layerNames"));
    array targets = normalize_layer_targets(member(o, "targets"));
    array filters = normalize_layer_color_filters(member(o, "layerColorFilters"));
    array items = normalize_canvas_item_ids(member(o, "sourceItemIds"));
    array groups = normalize_source_group_ids(member(o, "sourceGroupIds"));

    object m;
    m.reserve(10);
    m.emplace("id", id);
    m.emplace("name", name);
    m.emplace("color", color);
    m.emplace("posX", x);
    m.emplace("posY", y);
    m.emplace("layerNames", std::move(layers));
    if (!filters.empty()) m.emplace("layerColorFilters", std::move(filters));
    if (!targets.empty()) m.emplace("targets", std::move(targets));
    if (!items.empty()) m.emplace("sourceItemIds", std::move(items));
    if (!groups.empty()) m.emplace("sourceGroupIds", std::move(groups));
    out.emplace_back(std::move(m));
  }
  return out;
}

array normalize_layer_canvas_groups(const object& payload) {
  array out;
  const array* in = optional_list(payload, "canvasGroups", kTooManyCanvasGroups);
  if (!in) return out;
  out.reserve(in->size());
  for (std::size_t i = 0; i < in->size(); ++i) {
    if (!(*in)[i].is_object()) refuse(kBadCanvasGroup);
    const object& o = (*in)[i].get_object();
    // Read first because the count decides whether the group is kept. Repeats are already gone, so
    // "merge:a" given twice counts as one member and the group is dropped. A malformed member id
    // still refuses the payload.
    array members = normalize_canvas_item_ids(member(o, "memberIds"));
    if (members.size() < 2) continue;  // nothing to gather: dropped unchecked
    // Numbered by position in the input, so dropped groups leave gaps in the generated ids.
    std::string id = normalize_item_id(member(o, "id"), i + 1);
    std::string name = normalize_card_name(member(o, "name"));
    const std::string_view color = normalize_color(member(o, "color"), "gray");
    object g;
    g.reserve(4);
    g.emplace("id", id);
    g.emplace("name", name);
    g.emplace("color", color);
    g.emplace("memberIds", std::move(members));
    out.emplace_back(std::move(g));
  }
  return out;
}

// Controls other than TAB, LF and CR vanish; at most 20,000 kept characters.
std::string normalize_note_body(const value* v) {
  std::string out;
  // A note without a text body is kept with an empty one.
  if (!v || !v->is_string()) return out;
  const std::string_view s = sv(v->get_string());
  out.reserve(s.size());
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < 20000) {
    const std::size_t start = i;
    const char32_t cp = scalar_at(s, i);
    // Jumps past the count, so removed characters do not use up the limit.
    if (text::is_control(cp) && cp != '\t' && cp != '\n' && cp != '\r') continue;
    out.append(s.data() + start, i - start);
    ++count;
  }
  return out;
}

array normalize_layer_notes(const object& payload) {
  array out;
  const array* in = optional_list(payload, "notes", kTooManyNotes);
  if (!in) return out;
  out.reserve(in->size());
  for (std::size_t i = 0; i < in->size(); ++i) {
    if (!(*in)[i].is_object()) refuse(kBadNote);
    const object& o = (*in)[i].get_object();
    std::string body = normalize_note_body(member(o, "body"));
    std::string id = normalize_item_id(member(o, "id"), i + 1);
    const double x = normalize_coordinate(member(o, "posX"), 80.0);
    const double y = normalize_coordinate(member(o, "posY"), 80.0);
    // A missing width becomes 208; 10 is raised to 160 and 900 lowered to 520.
    const double w = round_clamp(member(o, "width"), 208.0, 160.0, 520.0, kBadSize);
    const double h = round_clamp(member(o, "height"), 132.0, 96.0, 420.0, kBadSize);
    const std::string_view color = normalize_color(member(o, "color"), "yellow");
    object n;
    n.reserve(7);
    n.emplace("id", id);
    n.emplace("body", body);
    n.emplace("posX", x);
    n.emplace("posY", y);
    n.emplace("width", w);
    n.emplace("height", h);
    n.emplace("color", color);
    out.emplace_back(std::move(n));
  }
  return out;
}

// The result always has a view: without the key, the defaults 40, 40 and zoom 1 are used. A key
// that is present must hold an object, so a null view is refused, while the optional lists ignore
// a null.
object normalize_layer_view(const object& payload) {
  double x = 40.0, y = 40.0, zoom = 1.0;
  if (const value* v = member(payload, "view")) {
    if (!v->is_object()) refuse(kBadView);
    const object& o = v->get_object();
    x = normalize_coordinate(member(o, "x"), 40.0);
    y = normalize_coordinate(member(o, "y"), 40.0);
    zoom = number(member(o, "zoom")).value_or(1.0);
    // As with coordinates, the test must precede the clamp.
    if (!std::isfinite(zoom)) refuse(kBadZoom);
    // Clamped but not rounded: 1.37 stays, 0.1 becomes 0.25.
    zoom = std::clamp(zoom, 0.25, 1.8);
  }
  object view;
  view.reserve(3);
  view.emplace("x", x);
  view.emplace("y", y);
  view.emplace("zoom", zoom);
  return view;
}

LayerSessionPayload normalize(const value& payload) {
  // A true result means the text exceeds the budget. This runs before the type check, so an
  // oversized array is reported as too big and not as a wrong type.
  if (json::write_json_with_size_limit(payload, kLayerPayloadBudget)) refuse(kTooBig);
  if (!payload.is_object()) refuse(kNotObject);
  const object& in = payload.get_object();
  const value* groups_in = member(in, "groups");
  // The groups array is the one required key; it may be empty.
  if (!groups_in || !groups_in->is_array()) refuse(kNeedGroups);

  array groups = normalize_layer_groups(groups_in->get_array());
  array merges = normalize_layer_merges(in);
  array canvas_groups = normalize_layer_canvas_groups(in);
  array notes = normalize_layer_notes(in);
  object view = normalize_layer_view(in);

  // Must be worked out before the lists are moved into the result below. It sees the cleaned
  // records, so an empty targets list in the input does not count.
  const bool targeted = std::any_of(groups.begin(), groups.end(), [](const value& g) { return has_targets(g.get_object()); }) ||
                        std::any_of(merges.begin(), merges.end(), [](const value& m) { return has_targets(m.get_object()); });

  LayerSessionPayload out;
  out.reserve(6);
  // Version 3 marks a session in which at least one group or merge has targets, otherwise it is 2.
  // A version in the input is not read.
  out.emplace("schemaVersion", std::int64_t{targeted ? 3 : 2});
  out.emplace("groups", std::move(groups));
  out.emplace("view", std::move(view));
  // Empty optional lists are left out, while groups and view are always written.
  if (!merges.empty()) out.emplace("merges", std::move(merges));
  if (!canvas_groups.empty()) out.emplace("canvasGroups", std::move(canvas_groups));
  if (!notes.empty()) out.emplace("notes", std::move(notes));
  return out;
}

}  // namespace

// Collapses each run of white space and controls into one space, then strips both ends: "  A \t B
// " becomes "A B". A run costs one character of max, so "  A B" with max 3 takes a space, "A" and
// a space, and ends as "A".
std::string normalize_layer_text(std::string_view s, std::size_t max) {
  std::string out;
  out.reserve(std::min(s.size(), max * 4));
  std::size_t count = 0, i = 0;
  bool in_run = false;
  while (i < s.size() && count < max) {
    const std::size_t start = i;
    const char32_t cp = scalar_at(s, i);
    if (space_like(cp)) {
      // Leaves the loop round before the count, so the rest of a run is free.
      if (in_run) continue;
      in_run = true;
      out += ' ';
    } else {
      in_run = false;
      out.append(s.data() + start, i - start);
    }
    ++count;
  }
  // Every white space left is a single ASCII space.
  const std::size_t first = out.find_first_not_of(' ');
  // Empty input or white space alone gives an empty text; callers that need a value test for that.
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

// Holds the cleaned payload on success, otherwise the message to show.
std::variant<LayerSessionPayload, std::string> normalize_layer_session_payload(const json::value& payload) {
  LayerSessionPayload out;
  try {
    out = normalize(payload);
  } catch (const Refusal& r) {
    return std::string(r.text);
  }
  // Defaults and escapes can lengthen the text past what the input held.
  try {
    if (json::write_json_with_size_limit(out, kLayerPayloadBudget)) return std::string(kTooBig);
  } catch (const std::exception& e) {
    // A failure while writing the result is reported as a message too, with the writer's own text
    // attached.
    return std::string("payload 변환 실패: ") + e.what();
  }
  return out;
}

}  // namespace vq::canvas
