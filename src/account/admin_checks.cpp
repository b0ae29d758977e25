/*
 * Checks and normalises console input before it goes into a request path, query or body. Ids,
 * filters and record fields throw on bad input, while searches and paging numbers are repaired
 * silently. Free text has invalid UTF-8 replaced and is measured in scalars, not bytes. The
 * functions share no state, so the order in which a caller runs them only decides which refusal is
 * seen first.
 */
#include "account/admin_checks.hpp"

#include <algorithm>

#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::account {

namespace {

bool is_id_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// Every scalar of the id set (so the text is ASCII and its length is its size).
bool is_id_text(std::string_view s, std::size_t max) {
  // An empty text passes, so the caller must deal with blanks first. Bytes of a multi-byte
  // character are 0x80 or above and fail the set.
  return s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) { return is_id_char(static_cast<unsigned char>(c)); });
}

Error format_error(std::string_view label) { return Error(std::string(label) + std::string(kAdminFormatSuffix)); }

// Texts reach the checks from parsed JSON, which is valid UTF-8; anything else
// is read with replacement characters rather than walked blindly.
std::string valid_utf8(std::string_view s) { return text::is_valid_utf8(s) ? std::string(s) : text::lossy_utf8(s); }

}  // namespace

std::string encode_admin_path_id(std::string_view value, std::string_view label) {
  auto valid = valid_utf8(value);
  auto id = text::trim(valid);
  if (id.empty()) throw Error(std::string(label) + std::string(kAdminEmptySuffix));
  // The limit counts scalars before encoding, so the segment may be longer: "auth0|abc" counts 9
  // and leaves as "auth0%7Cabc", 11 characters.
  if (text::scalar_count(id) > kMaxAdminPathId || text::has_control(id) || id == "." || id == "..")
    throw format_error(label);
  return url::encode_path_segment(id);
}

std::optional<std::string> validate_admin_filter(const std::optional<std::string>& value, std::size_t max,
                                                 std::string_view label) {
  if (!value) return std::nullopt;
  auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  if (!is_id_text(trimmed, max)) throw format_error(label);
  return std::string(trimmed);
}

std::optional<std::string> clean_admin_search(const std::optional<std::string>& value, std::size_t max) {
  if (!value) return std::nullopt;
  auto valid = valid_utf8(*value);
  std::string_view s = valid;
  std::string kept;
  std::size_t count = 0, i = 0;
  // Control characters are skipped without using up the limit: with max 3, "a\tbcd" gives "abc".
  // Each kept scalar is copied whole, so the cut can't split a multi-byte character.
  while (i < s.size() && count < max) {
    auto start = i;
    char32_t cp = text::next_scalar(s, i);
    if (text::is_control(cp)) continue;
    kept.append(s.substr(start, i - start));
    ++count;
  }
  // Trimming comes after the cut, so leading spaces use up the limit: with max 3, "  abc" becomes
  // "  a" and then "a".
  auto trimmed = text::trim(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string validate_admin_text_field(const json::value& value, std::string_view label, std::size_t max,
                                      bool empty_allowed) {
  if (!value.is_string()) throw format_error(label);
  auto valid = valid_utf8(json::view(value.get_string()));
  auto trimmed = text::trim(valid);
  if (text::scalar_count(trimmed) > max || (trimmed.empty() && !empty_allowed) || text::has_control(trimmed))
    throw format_error(label);
  return std::string(trimmed);
}

json::value validate_admin_time_text(const json::value& value, std::string_view label) {
  constexpr std::size_t kMaxTimeText = 40;
  if (value.is_null()) return nullptr;
  if (!value.is_string()) throw format_error(label);
  auto valid = valid_utf8(json::view(value.get_string()));
  auto trimmed = text::trim(valid);
  if (trimmed.empty()) return nullptr;
  if (text::scalar_count(trimmed) > kMaxTimeText || text::has_control(trimmed)) throw format_error(label);
  return json::string(trimmed);
}

std::int64_t admin_record_integer(const json::value& value, std::string_view label, std::int64_t min,
                                  std::int64_t max) {
  // The reader keeps a number written with a fraction or an exponent as a
  // double, and one of 2^63 or more as uint64.
  std::int64_t n = 0;
  // A uint64 above INT64_MAX is refused before the cast, so no value wraps to a negative. 5.0 is a
  // double and is refused by format, not by range.
  if (value.is_int64())
    n = value.get_int64();
  else if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    n = static_cast<std::int64_t>(value.get_uint64());
  else
    throw format_error(label);
  if (n < min || n > max) throw Error(std::string(label) + " 범위가 올바르지 않습니다");
  return n;
}

std::uint32_t admin_count(std::optional<std::uint32_t> value, std::uint32_t fallback, std::uint32_t max) {
  // The fallback is clamped too, and max must be at least 1 for std::clamp. With fallback 30 and
  // max 365, absent gives 30, 0 gives 1 and 999 gives 365.
  return std::clamp(value.value_or(fallback), 1u, max);
}

std::uint32_t admin_offset(std::optional<std::uint32_t> value) { return std::min(value.value_or(0), kMaxAdminOffset); }

}  // namespace vq::account
