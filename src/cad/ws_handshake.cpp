#include "cad/ws_handshake.hpp"

#include <openssl/evp.h>

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vq::cad {

namespace {

constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool has_list_token(std::string_view list, std::string_view token) {
  for (;;) {
    auto comma = list.find(',');
    if (text::iequals_ascii(trim_ows(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string sha1_base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  return base64::encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

const std::string* CadUpgradeRequest::field(std::string_view name) const {
  for (auto& [k, v] : fields)
    if (text::iequals_ascii(k, name)) return &v;
  return nullptr;
}

std::optional<CadUpgradeRequest> parse_cad_upgrade_request(std::string_view head) {
  CadUpgradeRequest req;
  auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  auto line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp1 == sp2 || sp2 == sp1 + 1) return std::nullopt;
  req.method = std::string(line.substr(0, sp1));
  for (char c : req.method)
    if (!is_token_char(c)) return std::nullopt;
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  auto version = line.substr(sp2 + 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !is_digit(version[5]) || version[6] != '.' ||
      !is_digit(version[7]))
    return std::nullopt;
  req.version_major = version[5] - '0';
  req.version_minor = version[7] - '0';
  auto rest = head.substr(line_end + 2);
  for (;;) {
    auto end = rest.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    auto field = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    if (field.empty()) break;
    auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto name = field.substr(0, colon);
    for (char c : name)
      if (!is_token_char(c)) return std::nullopt;
    auto value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    req.fields.emplace_back(std::string(name), std::string(value));
  }
  return req;
}

std::optional<std::string> check_cad_upgrade_request(const CadUpgradeRequest& req) {
  if (req.method != "GET") return "method is not GET";
  if (req.version_major < 1 || (req.version_major == 1 && req.version_minor < 1)) return "HTTP version below 1.1";
  auto* connection = req.field("Connection");
  if (!connection || !has_list_token(*connection, "upgrade")) return "no Connection: Upgrade";
  auto* upgrade = req.field("Upgrade");
  if (!upgrade || !text::iequals_ascii(trim_ows(*upgrade), "websocket")) return "no Upgrade: websocket";
  auto* version = req.field("Sec-WebSocket-Version");
  if (!version || trim_ows(*version) != "13") return "Sec-WebSocket-Version is not 13";
  auto* key = req.field("Sec-WebSocket-Key");
  if (!key || trim_ows(*key).empty()) return "no Sec-WebSocket-Key";
  return std::nullopt;
}

bool accept_cad_ws_handshake(const CadUpgradeRequest& req, std::string_view session_token) {
  auto* value = req.field(kCadWsSessionHeader);
  if (!value) return false;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return crypto::constant_time_equals(*value, session_token);
}

std::string cad_ws_accept_response(std::string_view key) {
  auto accept = sha1_base64(std::string(trim_ows(key)) + std::string(kWsGuid));
  return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

}  // namespace vq::cad
