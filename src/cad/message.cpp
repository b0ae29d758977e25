/*
 * Turns the bridge's message envelope into JSON text and back, and picks cleaned text out of a
 * payload. Reading parses the whole text first; for an object it then scans the raw text again to
 * count envelope keys, so a repeated key is refused and not left to the parser to resolve. Every
 * refusal comes back as an empty optional, with no reason given.
 */
#include "cad/message.hpp"

#include <array>

#include "util/text.hpp"
#include "util/time.hpp"

namespace vq::cad {

namespace {

constexpr std::size_t kMaxCadText = 1024;

// Keys of the outermost object of a valid JSON text, decoded, in text order.
std::vector<std::string> top_level_keys(std::string_view t) {
  std::vector<std::string> keys;
  int depth = 0;
  bool expect_key = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '"') {
      std::size_t start = i++;
      // A backslash skips the character after it too, so in "a\"b" the middle quote does not end
      // the string, and braces or commas inside strings never reach the depth count.
      while (i < t.size() && t[i] != '"') {
        if (t[i] == '\\') ++i;
        ++i;
      }
      // Only the first string after the outer brace or an outer comma is a key. For
      // {"a":{"type":1},"type":2} the result is a, type: the inner key sits at depth 2.
      if (depth == 1 && expect_key) {
        if (auto v = json::try_parse(t.substr(start, i - start + 1)); v && v->is_string())
          keys.emplace_back(v->as_string().c_str(), v->as_string().size());
        expect_key = false;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
      if (depth == 1 && c == '{') expect_key = true;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
    }
  }
  return keys;
}

bool read_timestamp(const json::value& v, std::optional<std::string>& out) {
  // Null succeeds and leaves `out` empty, the same result as an absent timestamp.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.as_string());
  return true;
}

}  // namespace

std::string serialize_cad_message(const CadMessage& m) {
  std::string out;
  out.reserve(64 + m.type.size());
  out += "{\"type\":";
  json::write_string(out, m.type);
  out += ",\"payload\":";
  json::write_to(out, m.payload);
  if (m.timestamp) {
    out += ",\"timestamp\":";
    json::write_string(out, *m.timestamp);
  }
  out += '}';
  return out;
}

std::optional<CadMessage> read_cad_message(std::string_view text) {
  auto parsed = json::try_parse(text);
  if (!parsed) return std::nullopt;
  CadMessage m;
  if (parsed->is_object()) {
    int seen_type = 0, seen_payload = 0, seen_timestamp = 0;
    for (auto& k : top_level_keys(text)) {
      if (k == "type") ++seen_type;
      else if (k == "payload") ++seen_payload;
      else if (k == "timestamp") ++seen_timestamp;
    }
    if (seen_type > 1 || seen_payload > 1 || seen_timestamp > 1) return std::nullopt;
    auto& o = parsed->as_object();
    auto* type = json::find(o, "type");
    if (!type || !type->is_string()) return std::nullopt;
    m.type = std::string(type->as_string());
    if (auto* p = json::find(o, "payload")) m.payload = *p;
    if (auto* ts = json::find(o, "timestamp"); ts && !read_timestamp(*ts, m.timestamp)) return std::nullopt;
    return m;
  }
  if (parsed->is_array()) {
    auto& a = parsed->as_array();
    // The array form has no optional members: a missing timestamp must still be written as null in
    // third place.
    if (a.size() != 3 || !a[0].is_string()) return std::nullopt;
    m.type = std::string(a[0].as_string());
    m.payload = a[1];
    if (!read_timestamp(a[2], m.timestamp)) return std::nullopt;
    return m;
  }
  return std::nullopt;
}

std::optional<std::string> read_cad_text(const json::value& payload, std::initializer_list<std::string_view> keys) {
  if (!payload.is_object()) return std::nullopt;
  auto& o = payload.as_object();
  for (auto key : keys) {
    auto* v = json::find(o, key);
    // A missing key or a value of another type is no failure; the next alias gets its turn.
    if (!v || !v->is_string()) continue;
    std::string_view raw(v->as_string().data(), v->as_string().size());
    // Trimmed again after the controls go, so a value of blanks and controls counts as missing.
    auto cleaned = text::strip_controls(text::trim(raw));
    auto cut = text::cut_scalars(text::trim(cleaned), kMaxCadText);
    if (!cut.empty()) return std::string(cut);
  }
  return std::nullopt;
}

std::string bridge_timestamp_now() { return time::now_utc_text(); }

}  // namespace vq::cad
