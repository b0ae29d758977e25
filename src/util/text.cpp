/*
 * Treats text as UTF-8 bytes walked one Unicode scalar at a time. next_scalar decodes without
 * checking, and trimming, cutting and control stripping rely on it, whereas is_valid_utf8 and
 * lossy_utf8 share valid_at, which does check. Case mapping and the white space test answer ASCII
 * directly and turn to ICU for the rest. Functions that return a view point into the caller's
 * bytes, which must outlive it.
 */
#include "util/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vq::text {

bool is_white_space(char32_t cp) {
  // ASCII answered here: trimming a plain name or version needs no ICU loaded.
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}
bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }
// Wider than letters and decimal digits: a superscript two counts too, as an "other number".
bool is_alphanumeric(char32_t cp) {
  if (is_alphabetic(cp)) return true;
  auto t = u_charType(static_cast<UChar32>(cp));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Needs i below s.size() and leaves it just past the sequence. The lead byte gives the number of
// continuation bytes n, and the mask keeps its payload bits: E2 82 AC has n = 2, so 0xE2 & 0x0F =
// 2, then 0x82, then 0x20AC.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  char32_t cp = b0 & (0x3F >> n);
  // The size test ends a sequence cut short at the end of the text, so i never passes s.size().
  for (int k = 0; k < n && i + 1 < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F);
  ++i;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Length of the valid sequence at i, or 0 with *bad set to the length of the
// maximal invalid subpart (at least 1).
std::size_t valid_at(std::string_view s, std::size_t i, std::size_t* bad) {
  // Past the end this yields -1, which is below any allowed range, so a truncated sequence fails
  // like a wrong byte. The first byte must exist, since -1 there would pass as ASCII; both callers
  // loop only while i is inside the text.
  auto at = [&](std::size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  int b0 = at(0);
  *bad = 1;
  if (b0 < 0x80) return 1;
  int need;
  // Only the second byte has narrower bounds. After E0 and F0 they refuse overlong forms, after ED
  // the surrogates, and after F4 anything above U+10FFFF.
  int lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k <= need; ++k) {
    int b = at(static_cast<std::size_t>(k));
    int l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // For E2 82 41 the check fails at k = 2, so the bad part is two bytes long and 41 is read
    // afresh as a letter.
    if (b < l || b > h) {
      *bad = static_cast<std::size_t>(k);
      return 0;
    }
  }
  return static_cast<std::size_t>(need + 1);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, the most of any bundle text, eight bytes at a time.
    std::uint64_t word;
    if (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A non-ASCII byte has its top bit set, so a zero result clears all eight bytes at once.
      // Otherwise valid_at takes one sequence and the word test is tried again from there.
      if ((word & 0x8080808080808080ull) == 0) {
        i += sizeof word;
        continue;
      }
    }
    auto n = valid_at(bytes, i, &bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    auto n = valid_at(bytes, i, &bad);
    if (n) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      // U+FFFD, one for each invalid part; a single bad byte becomes three, so the result can
      // outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white_space(next_scalar(s, j))) break;
    i = j;
  }
  start = i;
  // From the back, so a long text costs only its blank ends.
  std::size_t end = s.size();
  while (end > start) {
    // Steps back over continuation bytes to the lead byte. For "x" followed by U+3000 (E3 80 80),
    // end is 4, k moves from 3 to 1, and the blank is dropped by setting end to 1.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    // A decoded sequence that does not finish exactly at end is malformed, and trimming stops
    // there.
    if (!is_white_space(next_scalar(s, j)) || j != end) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes, which equals the number of scalars in valid
  // UTF-8.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view cut_scalars(std::string_view s, std::size_t max_scalars) {
  std::size_t i = 0, n = 0;
  // Cuts between scalars, never inside one: a one-byte, a two-byte and a three-byte scalar cut to
  // 2 give the first 3 bytes. A shorter text comes back whole.
  while (i < s.size() && n < max_scalars) {
    next_scalar(s, i);
    ++n;
  }
  return s.substr(0, i);
}

bool has_control(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (is_control(next_scalar(s, i))) return true;
  return false;
}

std::string strip_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // A second index keeps the start of the scalar, so its original bytes are copied rather than
    // encoded again.
    std::size_t j = i;
    if (!is_control(next_scalar(s, j))) out.append(s.data() + i, j - i);
    i = j;
  }
  return out;
}

namespace {

using IcuCaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Full Unicode case mapping in the root locale through ICU; nothing when the
// text does not convert.
std::optional<std::string> icu_case_map(std::string_view s, IcuCaseMap map) {
  UErrorCode st = U_ZERO_ERROR;
  int32_t n16 = 0;
  // Each ICU step runs twice, first with no buffer to learn the length. That run reports a buffer
  // overflow in st, and ICU functions do nothing when handed a failed status, so st is reset
  // before the next call.
  u_strFromUTF8(nullptr, 0, &n16, s.data(), static_cast<int32_t>(s.size()), &st);
  st = U_ZERO_ERROR;
  std::vector<UChar> u16(static_cast<std::size_t>(n16) + 1);
  u_strFromUTF8(u16.data(), n16 + 1, &n16, s.data(), static_cast<int32_t>(s.size()), &st);
  if (U_FAILURE(st)) return std::nullopt;
  st = U_ZERO_ERROR;
  // Measured anew because mapping can change the length: a sharp s uppercases to "SS". The empty
  // locale name selects the root locale, so results don't depend on the machine's settings.
  int32_t nl = map(nullptr, 0, u16.data(), n16, "", &st);
  std::vector<UChar> mapped(static_cast<std::size_t>(nl) + 1);
  st = U_ZERO_ERROR;
  map(mapped.data(), nl + 1, u16.data(), n16, "", &st);
  st = U_ZERO_ERROR;
  int32_t n8 = 0;
  u_strToUTF8(nullptr, 0, &n8, mapped.data(), nl, &st);
  std::string out(static_cast<std::size_t>(n8), '\0');
  st = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, &n8, mapped.data(), nl, &st);
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  auto out = icu_case_map(s, u_strToLower);
  // When ICU cannot convert the text, ASCII letters are still lowered and other bytes kept;
  // to_upper instead returns such text unchanged.
  return out ? std::move(*out) : ascii_lower(s);
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  auto out = icu_case_map(s, u_strToUpper);
  return out ? std::move(*out) : std::string(s);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Folding ASCII letters keeps the byte length, so different sizes can't match. Bytes outside A-Z
  // and a-z must be identical.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vq::text
