/*
 * Reads URLs in two independent ways and percent-encodes text for output. parse cuts its input at
 * the delimiters and keeps the pieces almost raw, while parse_url cleans the input and then picks
 * a checker by scheme. Special schemes have host, port, path, query and fragment normalised into a
 * UrlRecord; file and other schemes are only tested for whether they parse. A special host is
 * percent-decoded, mapped by IDNA and then tested for IPv4, in that order, because each stage can
 * produce characters the next must see. Calls share nothing but one lazily opened ICU handle.
 */
#include "util/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "util/text.hpp"

namespace vq::url {

namespace {

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// parse applies this to unbracketed hosts without decoding them, so a%62c is refused here although
// parse_url would decode it for http. Bytes from 0x80 up pass.
bool forbidden_host_char(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' ||
         c == 0x7F;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Bytes that both encoders below keep; "*" is missing because only form_encode keeps it.
bool is_plain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The byte has to be unsigned: a negative char shifted right would index outside kUpperHex.
void append_escaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

}  // namespace

// Works byte by byte, so é (C3 A9) becomes %C3%A9. A literal "+" becomes %2B, which keeps it
// distinct from the "+" written for a space.
std::string form_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_plain_byte(c) || c == '*') out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else append_escaped(out, c);
  }
  return out;
}

// A space becomes %20 here, since "+" stands for a space only in form data.
std::string encode_path_segment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (is_plain_byte(c)) out.push_back(static_cast<char>(c));
    else append_escaped(out, c);
  }
  return out;
}

std::optional<Url> parse(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20) return std::nullopt;
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Url u;
  auto scheme = s.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return std::nullopt;
  for (char c : scheme)
    if (!scheme_char(c)) return std::nullopt;
  u.scheme = text::ascii_lower(scheme);
  auto rest = s.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  // The authority is cut off first, so an "@" or ":" in the path or query is not taken for user
  // info or a port.
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  auto tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The last "@" counts: a@b@host has the username a@b. Without a ":" in info, c is npos and
  // substr keeps all of it as the username.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    auto info = authority.substr(0, at);
    auto c = info.find(':');
    u.username = std::string(info.substr(0, c));
    if (c != std::string_view::npos) u.password = std::string(info.substr(c + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host, port;
  // Brackets need their own branch because the colons of an IPv6 address would otherwise be read
  // as the port separator.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    } else {
      port = {};
    }
    for (char c : host.substr(1, host.size() - 2))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return std::nullopt;
  } else {
    auto c = authority.find(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    for (char ch : host)
      if (forbidden_host_char(ch)) return std::nullopt;
  }
  if (host.empty() || host == "[]") return std::nullopt;
  u.host = text::ascii_lower(host);
  // A colon with nothing after it counts as no port. Five characters at most keep v below 100000,
  // so it cannot overflow; unlike in read_port, 000080 is therefore refused.
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    u.port = static_cast<std::uint16_t>(v);
  }
  auto q = tail.find('?');
  auto h = tail.find('#');
  // A "?" after "#" belongs to the fragment: /a#b?c has the path /a and the fragment b?c. A
  // missing delimiter is npos, the largest size_t, so std::min picks whichever one exists.
  if (h != std::string_view::npos && (q == std::string_view::npos || q > h)) q = std::string_view::npos;
  u.path = std::string(tail.substr(0, std::min(q, h)));
  if (q != std::string_view::npos) u.query = std::string(tail.substr(q + 1, h == std::string_view::npos ? h : h - q - 1));
  if (h != std::string_view::npos) u.fragment = std::string(tail.substr(h + 1));
  return u;
}

bool is_loopback_host(std::string_view h) { return h == "127.0.0.1" || h == "localhost" || h == "[::1]"; }

// ---- The URL Standard parser ------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Gives -1 for any other character, so callers test the sign before using the digit.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Special schemes and file treat a backslash as a slash; other_rest_parses looks for "/" alone.
bool is_slash(char c) { return c == '/' || c == '\\'; }

// Has two uses: a value marks the scheme as special in parse_url, and parse_special_rest drops a
// port equal to it. Adding a scheme here therefore also changes how its whole URL is parsed.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The percent-encode sets, as the ASCII bytes each adds to the C0 control
// set (bytes below 0x20 and above 0x7E, so every byte of a non-ASCII scalar).
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kSpecialQuerySet = " \"#<>'";
constexpr std::string_view kPathSet = " \"#<>?^`{}";

// None of the sets contains "%", so escapes already present survive: "a%20b c" becomes
// "a%20b%20c", not "a%2520b%20c".
void percent_encode_into(std::string& out, std::string_view s, std::string_view set) {
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b > 0x7E || set.find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// Returns at least one part, so callers may use back() unchecked: "" gives one empty part, "1.2."
// gives 1, 2 and an empty one. The views point into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  for (;;) {
    auto j = s.find('.', i);
    parts.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return parts;
    i = j + 1;
  }
}

// One IPv4 part: decimal, "0x" hexadecimal or leading-zero octal. Values too
// large for any address saturate instead of failing.
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
  // An empty part is no number, but a bare "0x" is: the loop then has nothing to read and v stays
  // 0.
  if (p.empty()) return std::nullopt;
  unsigned radix = 10;
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p.remove_prefix(2);
    radix = 16;
  } else if (p.size() >= 2 && p[0] == '0') {
    p.remove_prefix(1);
    radix = 8;
  }
  // The cap lies above 2^32, the largest limit in parse_ipv4, so a capped value is still refused
  // there. kCap * 16 + 15 fits in 64 bits, so digit strings of any length cannot wrap.
  constexpr std::uint64_t kCap = std::uint64_t(1) << 40;
  std::uint64_t v = 0;
  for (char c : p) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    v = std::min(kCap, v * radix + static_cast<unsigned>(d));
  }
  return v;
}

// Whether a domain goes to the IPv4 parser: its last label (a final empty one
// dropped) is all digits or a valid IPv4 number.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  // Catches digits that ipv4_number refuses, such as 09, which is bad octal. Such a host then
  // fails in parse_ipv4 instead of passing as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With n parts the last one fills the remaining 5 - n bytes: up to 255 for four parts, 2^24 - 1
  // for two, 2^32 - 1 for one.
  if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out.push_back('.');
    out += std::to_string((address >> shift) & 255);
  }
  return out;
}

// The text between the brackets: eight pieces, "::" compression, an embedded
// dotted IPv4 address at the end.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  // Returning int lets -1 mark the end without clashing with a byte value, so looking ahead needs
  // no separate bounds check.
  auto at = [&](std::size_t k) -> int { return k < in.size() ? static_cast<unsigned char>(in[k]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" uses up one piece, left zero, and compress is the index just after it.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // The colon after a piece is consumed together with that piece, so a colon met here is the
    // second one of "::". Two compressions would leave the number of zeros in each undecided.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal are the first IPv4 number, so step back and read them
      // as decimal. The four bytes need two pieces, so piece may be 6 at most.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          unsigned n = static_cast<unsigned>(at(p) - '0');
          if (!v4) v4 = n;
          else if (*v4 == 0) return std::nullopt;
          else v4 = *v4 * 10 + n;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece: 192 then 168 gives 192 * 0x100 + 168 = 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon may not end the address. In "1::" another colon follows, so this passes and
      // the loop handles it as compression.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first. For 1::2:3 the array is
    // 1,0,2,3,0,0,0,0 with compress 2 and piece 4; two swaps turn it into 1,0,0,0,0,0,2,3.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a lone zero piece written as 0. The strict comparison below keeps the
  // earlier of two equal runs: 1,0,0,2,3,0,0,4 becomes [1::2:3:0:0:4].
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before the run has already written its colon, so one more completes "::"; a run
      // at the start needs both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kLowerHex[] = "0123456789abcdef";
    std::string piece;
    // Stops once v is 0, which drops leading zeros: 0x00DB gives "db". A zero piece leaves the
    // string empty, hence the "0" below.
    for (unsigned v = a[i]; v; v >>= 4) piece.insert(piece.begin(), kLowerHex[v & 15]);
    out += piece.empty() ? "0" : piece;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

bool is_forbidden_host_char(char c) {
  // The explicit length keeps the leading NUL; a view made from the bare literal would stop there
  // and be empty.
  static constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::string_view::npos;
}
// Stricter than the opaque host test, because "%" is refused too: a%2541 decodes once to a%41 and
// then fails.
bool is_forbidden_domain_char(char c) {
  auto b = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || b < 0x20 || c == '%' || b == 0x7F;
}

// ICU's UTS #46 processor for domain to ASCII: non-transitional, CheckBidi
// and CheckJoiners on, UseSTD3ASCIIRules off. ICU has no switch for
// CheckHyphens and VerifyDnsLength, so their errors are masked instead.
const UIDNA* uts46() {
  // Initialised once, on first use, even with several threads. A failed open is remembered as
  // null, and domain_to_ascii then refuses each domain that needs ICU.
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna = [] {
    UErrorCode st = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &st);
    if (U_FAILURE(st)) p = nullptr;
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(p, [](UIDNA* q) { if (q) uidna_close(q); });
  }();
  return idna.get();
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  bool plain = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    // An xn-- label is ASCII but carries Punycode that must be decoded and validated, so one such
    // label sends the whole domain through ICU.
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && text::iequals_ascii(label.substr(0, 4), "xn--")) plain = false;
  }
  if (plain) {
    // ASCII without Punycode labels: UTS #46 only lower-cases it.
    result = text::ascii_lower(domain);
  } else {
    const UIDNA* idna = uts46();
    if (!idna) return std::nullopt;
    std::string buf(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode st = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), buf.data(),
                                         static_cast<int32_t>(buf.size()), &info, &st);
      // On overflow ICU reports the full length in n, so the second attempt gets a buffer that
      // fits; a second overflow counts as failure.
      if (st == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        buf.assign(static_cast<std::size_t>(n) + 1, '\0');
        continue;
      }
      if (U_FAILURE(st) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
      result.assign(buf.data(), static_cast<std::size_t>(n));
      break;
    }
  }
  // Mapping can remove everything, as with a lone soft hyphen, and the empty-label error is
  // masked, so emptiness is tested here.
  if (result.empty()) return std::nullopt;
  // Checks the mapped text, since mapping can create forbidden characters: a fullwidth "/" turns
  // into a plain one.
  if (std::any_of(result.begin(), result.end(), is_forbidden_domain_char)) return std::nullopt;
  return result;
}

struct Host {
  std::string text;
  HostKind kind = HostKind::Domain;
};

// The host parser of special schemes (never given an empty text).
std::optional<Host> parse_special_host(std::string_view raw) {
  if (raw.front() == '[') {
    if (raw.back() != ']' || raw.size() < 2) return std::nullopt;
    auto address = parse_ipv6(raw.substr(1, raw.size() - 2));
    if (!address) return std::nullopt;
    return Host{serialize_ipv6(*address), HostKind::Ipv6};
  }
  // Invalid UTF-8 would decode to U+FFFD, which UTS #46 refuses.
  auto decoded = percent_decode(raw);
  // parse_url has already cleaned its input, but decoding can bring in new bytes: %FF is valid
  // text until it is decoded.
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{std::move(*v4), HostKind::Ipv4};
  }
  return Host{std::move(*ascii), HostKind::Domain};
}

// The host of any other scheme: bracketed IPv6, or an opaque host free of
// forbidden host code points (empty allowed).
bool opaque_host_parses(std::string_view raw) {
  if (!raw.empty() && raw.front() == '[') return raw.back() == ']' && raw.size() >= 2 &&
                                                 parse_ipv6(raw.substr(1, raw.size() - 2)).has_value();
  // Nothing is decoded here and "%" is allowed. Empty text passes because none_of holds for an
  // empty range.
  return std::none_of(raw.begin(), raw.end(), is_forbidden_host_char);
}

// Host and port of an authority: the first ":" outside brackets splits them.
std::pair<std::string_view, std::optional<std::string_view>> split_host_port(std::string_view hostport) {
  // Keeps an empty port apart from a missing one: "h:" gives "" and "h" gives nothing.
  // other_rest_parses relies on this to refuse a ":" without a host.
  bool inside = false;
  for (std::size_t i = 0; i < hostport.size(); ++i) {
    if (hostport[i] == '[') inside = true;
    else if (hostport[i] == ']') inside = false;
    else if (hostport[i] == ':' && !inside) return {hostport.substr(0, i), hostport.substr(i + 1)};
  }
  return {hostport, std::nullopt};
}

// Digits only, leading zeros allowed, at most 65535; "" is no port. False
// when the text is no port.
bool read_port(std::string_view digits, std::optional<std::uint16_t>& port) {
  port.reset();
  if (digits.empty()) return true;
  std::uint32_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) return false;
    // Saturating prevents wrap-around on long input: 000080 reads as 80, while 99999999999 sticks
    // at 65536 and is refused below.
    v = std::min<std::uint32_t>(v * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
  }
  if (v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

// The dot tests see segments after percent_encode_into, which leaves %2e alone, so escaped dots
// count as dots.
bool is_single_dot(std::string_view s) { return s == "." || text::iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
         text::iequals_ascii(s, "%2e%2e");
}

// The path state of a special URL over the text before "?" or "#".
std::string parse_special_path(std::string_view raw) {
  // Removes the separator that opens the path, because the output loop writes a "/" before each
  // segment. Empty text still yields one empty segment and so "/".
  if (!raw.empty() && is_slash(raw.front())) raw.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = i;
    while (j < raw.size() && !is_slash(raw[j])) ++j;
    bool slash_follows = j < raw.size();
    std::string segment;
    percent_encode_into(segment, raw.substr(i, j - i), kPathSet);
    if (is_double_dot(segment)) {
      // A ".." at the root has nothing to remove and is ignored. At the end of the path it leaves
      // an empty segment for the closing slash: /a/b/.. becomes /a/, while /a/b/../c becomes /a/c.
      if (!segments.empty()) segments.pop_back();
      if (!slash_follows) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (!slash_follows) segments.emplace_back();
    } else {
      segments.push_back(std::move(segment));
    }
    if (!slash_follows) break;
    i = j + 1;
  }
  std::string out;
  for (auto& s : segments) {
    out.push_back('/');
    out += s;
  }
  return out.empty() ? "/" : out;
}

// Everything after "scheme:" of http, https, ws, wss and ftp.
bool parse_special_rest(std::string_view rest, UrlRecord& u) {
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  auto end = rest.find_first_of("/\\?#");
  auto authority = rest.substr(0, end);
  auto tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  auto hostport = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    // Only the last "@" ends the user info; the first ":" in it starts the password.
    auto info = authority.substr(0, at);
    auto colon = info.find(':');
    u.username_empty = info.substr(0, colon).empty();
    u.password_empty = colon == std::string_view::npos || colon + 1 == info.size();
    hostport = authority.substr(at + 1);
  }
  auto [host_raw, port_raw] = split_host_port(hostport);
  if (host_raw.empty()) return false;
  auto host = parse_special_host(host_raw);
  if (!host) return false;
  u.host = std::move(host->text);
  u.host_kind = host->kind;
  if (port_raw) {
    if (!read_port(*port_raw, u.port)) return false;
    if (u.port == default_port(u.scheme)) u.port.reset();
  }
  auto q = tail.find('?');
  auto h = tail.find('#');
  if (q != std::string_view::npos && h != std::string_view::npos && q > h) q = std::string_view::npos;
  u.path = parse_special_path(tail.substr(0, std::min(q, h)));
  if (q != std::string_view::npos) {
    // Created before encoding, so a bare "?" leaves an empty query that href writes back as "?".
    u.query.emplace();
    auto qend = h == std::string_view::npos ? tail.size() : h;
    percent_encode_into(*u.query, tail.substr(q + 1, qend - q - 1), kSpecialQuerySet);
  }
  if (h != std::string_view::npos) {
    u.fragment.emplace();
    percent_encode_into(*u.fragment, tail.substr(h + 1), kFragmentSet);
  }
  return true;
}

// After "file:": only a host written after two slashes can fail.
bool file_rest_parses(std::string_view rest) {
  // Without two slashes no host is written, and the rest is a path that cannot fail.
  if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return true;
  rest.remove_prefix(2);
  auto host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (host.empty()) return true;
  if (host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|')) return true;  // drive letter
  return parse_special_host(host).has_value();
}

// After "scheme:" of any other scheme: only an authority after "//" can fail;
// everything else is a path or an opaque path.
bool other_rest_parses(std::string_view rest) {
  if (rest.substr(0, 2) != "//") return true;
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  auto hostport = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    hostport = authority.substr(at + 1);
    if (hostport.empty()) return false;
  }
  auto [host_raw, port_raw] = split_host_port(hostport);
  std::optional<std::uint16_t> port;
  // The port number is discarded; only its validity matters here.
  if (port_raw && (host_raw.empty() || !read_port(*port_raw, port))) return false;
  return opaque_host_parses(host_raw);
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie within the text, so %4 and %zz are copied unchanged. Output is not
    // decoded again: %2541 gives %41.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string UrlRecord::href() const {
  if (!detailed) throw std::logic_error("href of a URL whose parts were not kept");
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<UrlRecord> parse_url(std::string_view input) {
  // The standard reads scalar values: invalid UTF-8 becomes U+FFFD.
  std::string cleaned = text::lossy_utf8(input);
  // v points into cleaned, and rest below points into s, so both strings must outlive the parsing;
  // the record owns its copies.
  std::string_view v = cleaned;
  while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
  while (!v.empty() && static_cast<unsigned char>(v.back()) <= 0x20) v.remove_suffix(1);
  // Tabs and line breaks vanish anywhere in the text, not just at its ends, so a scheme split over
  // two lines is joined. Inner spaces stay.
  std::string s;
  s.reserve(v.size());
  for (char c : v)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  // With no base URL, relative input such as /a or example.com/a is refused. example.com:80 does
  // parse, with example.com as its scheme.
  if (colon == s.size() || s[colon] != ':') return std::nullopt;
  UrlRecord u;
  u.scheme = text::ascii_lower(std::string_view(s).substr(0, colon));
  std::string_view rest = std::string_view(s).substr(colon + 1);
  if (default_port(u.scheme)) {
    u.detailed = true;
    if (!parse_special_rest(rest, u)) return std::nullopt;
  } else if (u.scheme == "file") {
    if (!file_rest_parses(rest)) return std::nullopt;
  } else if (!other_rest_parses(rest)) {
    return std::nullopt;
  }
  return u;
}

std::optional<std::string> embedded_ipv4(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto a = parse_ipv6(host);
  if (!a) return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i)
    if ((*a)[i] != 0) return std::nullopt;
  if ((*a)[5] != 0 && (*a)[5] != 0xFFFF) return std::nullopt;
  // The last two pieces hold the four bytes, high byte first: ::ffff:7f00:1 gives 127.0.0.1. ::1
  // fits the pattern as well and gives 0.0.0.1.
  return std::to_string((*a)[6] >> 8) + "." + std::to_string((*a)[6] & 0xFF) + "." + std::to_string((*a)[7] >> 8) +
         "." + std::to_string((*a)[7] & 0xFF);
}

std::string form_encode_pairs(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Testing out works because even an empty pair writes "=": an empty pair followed by a and b
    // gives =&a=b.
    if (!out.empty()) out.push_back('&');
    out += form_encode(key);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

}  // namespace vq::url
