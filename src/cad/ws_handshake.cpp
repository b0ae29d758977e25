/*
 * Decides the fate of an upgrade from the bytes a peer has sent so far. decide_cad_upgrade feeds
 * the caller's parser, whose callbacks fill a CadUpgradeRequest, then runs the protocol checks and
 * last the token check on it. After an incomplete result the caller passes the same parser all
 * bytes from the start again, with the new ones appended.
 */
#include "cad/ws_handshake.hpp"


#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vq::cad {

namespace {

// What Beast's accept stores of a Sec-WebSocket-Key (a 16-byte nonce in
// Base64); a longer key would make it answer 400 itself.
constexpr std::size_t kMaxSecKey = 24;

}  // namespace

CadUpgradeParser::CadUpgradeParser() {
  header_limit(static_cast<std::uint32_t>(kCadWsMaxRequestHead));
  // Parsing stops at the end of the head, so the count from feed is the head's size and leaves
  // later frames alone.
  eager(false);
}

std::size_t CadUpgradeParser::feed(std::string_view bytes, boost::system::error_code& ec) {
  input_ = bytes;
  auto n = put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  // The view is valid only during put, while on_field_impl needs it; the caller may change its
  // buffer afterwards.
  input_ = {};
  return n;
}

void CadUpgradeParser::on_request_impl(http::verb method, boost::beast::string_view method_str,
                                       boost::beast::string_view target, int version, boost::system::error_code&) {
  // Beast's method setter throws on unknown, so such a method is kept as text and refused later.
  if (method == http::verb::unknown)
    req_.head.method_string(method_str);
  else
    req_.head.method(method);
  req_.head.target(target);
  req_.head.version(version);
}

void CadUpgradeParser::on_field_impl(http::field name, boost::beast::string_view name_str,
                                     boost::beast::string_view value, boost::system::error_code&) {
  req_.head.insert(name, name_str, value);
  if (req_.session || !text::iequals_ascii(name_str, kCadWsSessionHeader)) return;
  // The parser drops trailing blanks; take them back from the input when the
  // value is a slice of it (a folded value is not).
  std::size_t len = value.size();
  const char* begin = input_.data();
  const char* end = begin + input_.size();
  // For "abc " the parser gives three characters and this loop makes it four, so the value no
  // longer equals a token "abc". The pointer test keeps the loop inside the input.
  if (value.data() >= begin && value.data() + len <= end) {
    while (value.data() + len < end && (value.data()[len] == ' ' || value.data()[len] == '\t')) ++len;
  }
  req_.session = std::string(value.data(), len);
}

std::optional<std::string> check_cad_upgrade_request(const CadUpgradeRequest& req) {
  const auto& h = req.head;
  if (h.method() != http::verb::get) return "method is not GET";
  if (h.version() != 11) return "HTTP version is not 1.1";
  if (h.find(http::field::host) == h.end()) return "no Host";
  auto connection = h.find(http::field::connection);
  // The token list is searched without regard to case, so "keep-alive, Upgrade" passes.
  if (connection == h.end() || !http::token_list{connection->value()}.exists("upgrade"))
    return "no Connection: Upgrade";
  auto upgrade = h.find(http::field::upgrade);
  if (upgrade == h.end() || !http::token_list{upgrade->value()}.exists("websocket")) return "no Upgrade: websocket";
  auto key = h.find(http::field::sec_websocket_key);
  if (key == h.end() || key->value().empty() || key->value().size() > kMaxSecKey) return "bad Sec-WebSocket-Key";
  auto version = h.find(http::field::sec_websocket_version);
  if (version == h.end() || version->value() != "13") return "Sec-WebSocket-Version is not 13";
  return std::nullopt;
}

bool accept_cad_ws_handshake(const CadUpgradeRequest& req, std::string_view session_token) {
  if (!req.session) return false;
  for (char c : *req.session) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return crypto::constant_time_equals(*req.session, session_token);
}

CadUpgradeDecision decide_cad_upgrade(CadUpgradeParser& parser, std::string_view bytes, std::string_view token) {
  using Kind = CadUpgradeDecision::Kind;
  boost::system::error_code ec;
  auto used = parser.feed(bytes, ec);
  if (ec == http::error::need_more) return {Kind::incomplete, {}, 0};
  if (ec) return {Kind::fail, ec.message(), 0};
  if (!parser.is_header_done()) return {Kind::incomplete, {}, 0};
  // Protocol checks come before the token, so a malformed request fails without a 401 even when
  // its token is wrong too.
  if (auto bad = check_cad_upgrade_request(parser.request())) return {Kind::fail, *bad, 0};
  if (!accept_cad_ws_handshake(parser.request(), token))
    return {Kind::refuse, "session token refused (401 Unauthorized)", 0};
  // With a 300-byte head and 20 bytes behind it this reports 300, and the caller hands the 20 to
  // the WebSocket stream.
  return {Kind::accept, {}, used};
}

}  // namespace vq::cad
