#include "util/url.hpp"

#include <algorithm>
#include <cctype>

#include "util/text.hpp"

namespace vq::url {

namespace {

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool forbidden_host_char(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' ||
         c == 0x7F;
}

}  // namespace

std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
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
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  auto tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    auto info = authority.substr(0, at);
    auto c = info.find(':');
    u.username = std::string(info.substr(0, c));
    if (c != std::string_view::npos) u.password = std::string(info.substr(c + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host, port;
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
  if (h != std::string_view::npos && (q == std::string_view::npos || q > h)) q = std::string_view::npos;
  u.path = std::string(tail.substr(0, std::min(q, h)));
  if (q != std::string_view::npos) u.query = std::string(tail.substr(q + 1, h == std::string_view::npos ? h : h - q - 1));
  if (h != std::string_view::npos) u.fragment = std::string(tail.substr(h + 1));
  return u;
}

bool is_loopback_host(std::string_view h) { return h == "127.0.0.1" || h == "localhost" || h == "[::1]"; }

}  // namespace vq::url
