#pragma once

#include <algorithm>
#include <string_view>

// Byte tests for ASCII-only alphabets; unlike <cctype> they ignore the locale and never see a negative char.
namespace vq::ascii {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_alnum(char c) { return is_letter(c) || is_digit(c); }

// Letters, digits, '-' and '_': the alphabet of ids, keys and codes.
constexpr bool is_id_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }
constexpr bool is_id_text(std::string_view s) { return std::all_of(s.begin(), s.end(), is_id_char); }

}  // namespace vq::ascii
