#pragma once
// The administrator console's input checks: path ids, list filters, search
// texts, text and time fields of input records, and the paging numbers. Each
// check throws vq::Error with its Korean text; a command runs all of its
// checks before it asks for a token, so a refused input sends nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vq::account {

inline constexpr std::string_view kAdminEmptySuffix = "가 비어 있습니다";
inline constexpr std::string_view kAdminFormatSuffix = " 형식이 올바르지 않습니다";
inline constexpr std::size_t kMaxAdminPathId = 128;
inline constexpr std::uint32_t kMaxAdminOffset = 100000;

// The trimmed id as one percent-encoded path segment (user ids such as
// "auth0|…" carry characters beyond letters and digits). label +
// "가 비어 있습니다" when blank; label + " 형식이 올바르지 않습니다" for more
// than 128 characters, a control character, or "." and "..", which the HTTP
// client would resolve as dot segments and so reach another endpoint.
std::string encode_admin_path_id(std::string_view value, std::string_view label);

// An optional word-like filter: nothing when absent or blank, else the
// trimmed text when it has at most `max` characters of the id set.
std::optional<std::string> validate_admin_filter(const std::optional<std::string>& value, std::size_t max,
                                                 std::string_view label);

// A free search text: control characters dropped, cut after `max` kept
// characters, then trimmed; nothing when empty. Never refuses.
std::optional<std::string> clean_admin_search(const std::optional<std::string>& value, std::size_t max);

// A text field of an input record: a JSON text, trimmed, at most `max`
// characters, no control character, empty only where allowed.
std::string validate_admin_text_field(const json::value& value, std::string_view label, std::size_t max,
                                      bool empty_allowed);

// A time field of an input record: null or a blank text give null; a text of
// 1-40 characters without controls comes back trimmed (not parsed as a date).
json::value validate_admin_time_text(const json::value& value, std::string_view label);

// An integer of an input record: a JSON number without fraction or exponent
// that fits int64, else label + " 형식이 올바르지 않습니다"; outside min..max,
// label + " 범위가 올바르지 않습니다".
std::int64_t admin_record_integer(const json::value& value, std::string_view label, std::int64_t min,
                                  std::int64_t max);

// days and limit: absent takes the default; 0 becomes 1, above max becomes max.
std::uint32_t admin_count(std::optional<std::uint32_t> value, std::uint32_t fallback, std::uint32_t max);
// offset: absent is 0; above 100000 becomes 100000.
std::uint32_t admin_offset(std::optional<std::uint32_t> value);

}  // namespace vq::account
