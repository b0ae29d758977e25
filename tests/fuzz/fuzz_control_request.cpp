// One control API request (method, head and body as bytes) through the route
// table, with stand-ins for the CAD bridge and the sign-in; a body route's
// request again with the token and without it.
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "mcp/control/routes.hpp"

using namespace vq;
namespace http = boost::beast::http;

namespace {

mcp_control::ControlServices fake_services() {
  mcp_control::ControlServices s;
  s.list_clients = []() -> awaitable<json::value> { co_return json::array{}; };
  s.request_data = [](std::string platform, std::optional<std::string>,
                      std::string scope) -> awaitable<mcp_control::CadResult> {
    if (scope == "fail") co_return std::string("OUTCOME_UNKNOWN: no answer");
    co_return json::value(json::object{{"platform", platform}, {"scope", scope}});
  };
  s.execute_tool = [](std::string platform, std::optional<std::string>, std::string tool, json::object parameters,
                      std::chrono::seconds) -> awaitable<mcp_control::CadResult> {
    co_return json::value(json::object{{"success", true}, {"platform", platform}, {"tool", tool},
                                       {"parameters", std::move(parameters)}});
  };
  s.read_script_result = [](json::value result, std::string, std::string) -> awaitable<mcp_control::CadResult> {
    co_return result;
  };
  s.access_token = []() -> awaitable<std::optional<std::string>> { co_return std::string("fuzz-access-token"); };
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::private_env();
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(mcp_control::kBodyLimit);
  boost::system::error_code ec;
  parser.put(asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;

  asio::io_context io;
  mcp_control::ControlApiState state;
  state.token = "fuzz-control-token";
  state.desktop_version = "0.0.0";
  state.services = fake_services();
  state.limiter = std::make_shared<Semaphore>(io.get_executor(), mcp_control::kLimiterPermits);
  state.gate = mcp_control::McpScriptGate::load();
  state.live = std::make_shared<mcp_control::McpLiveClients>();
  state.mutations_enabled = true;

  const auto& head = parser.get().base();
  const auto& body = parser.get().body();
  auto found = mcp_control::find_control_route(head);
  auto* route = std::get_if<const mcp_control::Route*>(&found);
  if (!route) return 0;
  auto run = [&](const mcp_control::RequestHeaders& h) {
    return fuzz::run_to_end(io, mcp_control::run_control_route(state, **route, h, body));
  };
  auto answer = run(head);
  (void)answer;
  if (!(*route)->body) return 0;
  // The body is checked before the token, and the same way with it or
  // without (without, its objects are not even built): the token changes an
  // answer only into the 401 that refuses it.
  auto with_token = head;
  with_token.set(http::field::authorization, "Bearer " + state.token);
  auto without_token = head;
  without_token.erase(http::field::authorization);
  auto with = run(with_token);
  auto without = run(without_token);
  bool refused = without.status == 401 && without.body == R"({"error":"invalid_token"})";
  if (!refused && (with.status != without.status || with.body != without.body ||
                   with.content_type != without.content_type))
    std::abort();
  return 0;
}
