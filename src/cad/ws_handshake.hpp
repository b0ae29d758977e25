#pragma once
// The plug-in WebSocket upgrade: the request head read with Beast's HTTP
// parser, the standard server checks made before Beast sees the request (so a
// bad request is closed without Beast's 400), and the session-token decision.
#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vq::cad {

namespace http = boost::beast::http;

inline constexpr std::size_t kCadWsMaxRequestHead = 16384;
inline constexpr std::string_view kCadWsUnauthorized = "HTTP/1.1 401 Unauthorized\r\n\r\nUnauthorized";
inline constexpr std::string_view kCadWsSessionHeader = "x-velqor-session";

// One upgrade request: Beast's view of the head, plus the first
// x-velqor-session value as sent (Beast trims trailing white space, which the
// token check must see).
struct CadUpgradeRequest {
  http::request<http::empty_body> head;
  std::optional<std::string> session;
};

// A request-head parser that fills a CadUpgradeRequest; header limit 16 KiB.
class CadUpgradeParser : public http::basic_parser<true> {
 public:
  CadUpgradeParser();
  // Feeds bytes; how many were taken (0 with need_more until the head is whole).
  std::size_t feed(std::string_view bytes, boost::system::error_code& ec);
  CadUpgradeRequest& request() { return req_; }

 private:
  void on_request_impl(http::verb method, boost::beast::string_view method_str, boost::beast::string_view target,
                       int version, boost::system::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(http::field name, boost::beast::string_view name_str, boost::beast::string_view value,
                     boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  CadUpgradeRequest req_;
  std::string_view input_;
};

// The RFC 6455 server checks, as strict as Beast's own accept; what failed,
// or nothing.
std::optional<std::string> check_cad_upgrade_request(const CadUpgradeRequest& req);
// The first x-velqor-session field: visible ASCII and tabs only, the token's
// length, equal in constant time. Nothing is trimmed or case-folded.
bool accept_cad_ws_handshake(const CadUpgradeRequest& req, std::string_view session_token);

// The whole decision on the bytes a peer sent before any answer: Beast's
// answer (101) may go out, the bare 401, or a close without a word.
struct CadUpgradeDecision {
  enum class Kind { incomplete, accept, refuse, fail } kind = Kind::incomplete;
  std::string description;  // for refuse and fail
  std::size_t head_size = 0;  // bytes of the request head (accept)
};
CadUpgradeDecision decide_cad_upgrade(CadUpgradeParser& parser, std::string_view bytes, std::string_view token);

}  // namespace vq::cad
