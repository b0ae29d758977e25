#pragma once
// The plug-in WebSocket upgrade, read and answered byte for byte: the answer
// carries no field besides Connection, Upgrade and Sec-WebSocket-Accept, and a
// refused token gets a bare 401.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::cad {

// One parsed request head; field names as sent, values without leading
// white space (trailing bytes are kept).
struct CadUpgradeRequest {
  std::string method;
  std::string target;
  int version_major = 0;
  int version_minor = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // The first field of that name (ASCII case ignored).
  const std::string* field(std::string_view name) const;
};

// The head up to and including the blank line; nothing when malformed.
std::optional<CadUpgradeRequest> parse_cad_upgrade_request(std::string_view head);
// The RFC 6455 server checks; what failed, or nothing.
std::optional<std::string> check_cad_upgrade_request(const CadUpgradeRequest& req);
// The first x-velqor-session field: visible ASCII and tabs only, the token's
// length, equal in constant time. Nothing is trimmed or case-folded.
bool accept_cad_ws_handshake(const CadUpgradeRequest& req, std::string_view session_token);
// "101 Switching Protocols" with exactly the three fields.
std::string cad_ws_accept_response(std::string_view sec_websocket_key);

inline constexpr std::string_view kCadWsUnauthorized = "HTTP/1.1 401 Unauthorized\r\n\r\nUnauthorized";
inline constexpr std::string_view kCadWsSessionHeader = "x-velqor-session";

}  // namespace vq::cad
