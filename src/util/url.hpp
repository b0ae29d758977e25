#pragma once
// A small absolute-URL reader for the checks made on local endpoints and relay
// origins: scheme and host are lower-cased, the port must be 0..65535.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// 127.0.0.1, localhost or [::1].
bool is_loopback_host(std::string_view lower_host);

}  // namespace vq::url
