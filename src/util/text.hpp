#pragma once
// Unicode rules used across the application. Texts are UTF-8; "scalar" is one
// Unicode code point.
#include <cstddef>
#include <string>
#include <string_view>

namespace vq::text {

bool is_white_space(char32_t cp);  // Unicode White_Space property
// C0 (U+0000..U+001F), DEL (U+007F) and C1 (U+0080..U+009F).
inline bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }
bool is_alphabetic(char32_t cp);     // Unicode Alphabetic property
bool is_alphanumeric(char32_t cp);   // Alphabetic or Numeric (Nd, Nl, No)

// Decodes the scalar at s[i] (s must be valid UTF-8) and advances i.
char32_t next_scalar(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

// Removes leading and trailing White_Space scalars.
std::string_view trim(std::string_view s);
std::size_t scalar_count(std::string_view s);
// The first max_scalars scalars of s.
std::string_view cut_scalars(std::string_view s, std::size_t max_scalars);
bool has_control(std::string_view s);
// s without control scalars.
std::string strip_controls(std::string_view s);
// Full Unicode lower-casing (root locale; final sigma handled).
std::string to_lower(std::string_view s);
// Full Unicode upper-casing (root locale): "ß" becomes "SS".
std::string to_upper(std::string_view s);
// ASCII-only lower-casing.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace vq::text
