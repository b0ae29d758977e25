#pragma once
// URLs. Two readers live here: the small endpoint reader for local endpoints
// and relay origins (`parse`), and the URL Standard parser for absolute input
// (`parse_url`), which every back-end address, attachment link and web page
// check goes through. Beside them the application/x-www-form-urlencoded
// serializer of queries and path segments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::url {

struct Url {
  std::string scheme;    // lower case
  std::string username;  // raw
  std::string password;  // raw
  bool has_userinfo = false;
  std::string host;      // lower case; IPv6 keeps its brackets ("[::1]")
  std::optional<std::uint16_t> port;  // only when written
  std::string path;      // "" when none
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses an absolute URL with an authority (scheme://host...). Returns nothing
// for text that is not such a URL (bad scheme, empty host, bad port, blanks).
std::optional<Url> parse(std::string_view text);

// The application/x-www-form-urlencoded form of a text: ASCII letters,
// digits, "*", "-", "." and "_" kept, a space as "+", every other byte as
// "%" and two upper-case hexadecimal digits.
std::string form_encode(std::string_view s);

// One path segment: ASCII letters, digits, "-", "." and "_" kept, every other
// byte as "%" and two upper-case hexadecimal digits, so no "/", "?", "#" or
// "%" of the text ends the segment or escapes from it. A segment "." or ".."
// is still a dot segment: callers refuse those.
std::string encode_path_segment(std::string_view s);

// 127.0.0.1, localhost or [::1].
bool is_loopback_host(std::string_view lower_host);

enum class HostKind { Domain, Ipv4, Ipv6 };

// An absolute URL as the URL Standard's basic parser leaves it (no base URL).
struct UrlRecord {
  std::string scheme;  // lower case, without ":"
  // http, https, ws, wss and ftp: every member below is filled. Any other
  // scheme, file included, is only known to parse.
  bool detailed = false;
  bool username_empty = true;
  bool password_empty = true;
  // Serialised: a domain in lower-case ASCII (IDNA applied), an IPv4 address
  // in dotted decimal, an IPv6 address compressed inside "[" and "]".
  std::string host;
  HostKind host_kind = HostKind::Domain;
  std::optional<std::uint16_t> port;    // nothing when absent or the scheme's default
  std::string path = "/";               // serialised; never empty
  std::optional<std::string> query;     // without "?"; "" for a bare "?"
  std::optional<std::string> fragment;  // without "#"; "" for a bare "#"

  bool has_credentials() const { return !username_empty || !password_empty; }
  // The serialisation of a detailed record. User info is left out: every
  // caller refuses a URL that carries some, and without it the text is the
  // standard's. Throws std::logic_error for a record that is not detailed.
  std::string href() const;
};

// Parses absolute input by the URL Standard. Nothing when it does not parse.
std::optional<UrlRecord> parse_url(std::string_view input);

// The IPv4 address inside an IPv6 one, in dotted decimal: the IPv4-mapped
// form ::ffff:a.b.c.d and the IPv4-compatible form ::a.b.c.d. `host` is an
// IPv6 address with or without its brackets; nothing for any other address
// or text. Host checks judge such an address as its IPv4 part.
std::optional<std::string> embedded_ipv4(std::string_view host);

// Percent-decoding as the URL Standard does it: "%" and two hexadecimal
// digits become that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view s);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// The serializer over pairs: key "=" value, pairs joined by "&", in order.
std::string form_encode_pairs(const QueryPairs& pairs);

}  // namespace vq::url
