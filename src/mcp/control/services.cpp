/*
 * Fills the control API's service table with functions that reach the CAD bridge, the
 * script-result reader and the sign-in service. The closures hold their own handle to the bridge
 * or service and forward to coroutines that return either JSON or a failure text. What the
 * application does not have stays unbound, so a caller must test an entry before calling it.
 */
#include "mcp/control/services.hpp"

#include "auth/service.hpp"
#include "cad/registry.hpp"
#include "cad/requests.hpp"

namespace vq::mcp_control {

namespace {

// The variant's alternative marks failure, not the content: a successful result that is itself a
// JSON string stays a json::value.
CadResult from_bridge(cad::CadResult<json::value> r) {
  if (!r) return std::move(r.error().text);
  return std::move(*r);
}

awaitable<json::value> bridge_status(cad::CadBridgePtr bridge) {
  auto op = cad::list_cad_clients(std::move(bridge));
  co_return json::value(co_await std::move(op));
}

awaitable<CadResult> bridge_request_data(cad::CadBridgePtr bridge, std::string platform,
                                         std::optional<std::string> client_id, std::string scope) {
  auto op = cad::request_cad_data(std::move(bridge), std::move(platform), std::move(client_id), std::move(scope));
  co_return from_bridge(co_await std::move(op));
}

awaitable<CadResult> bridge_execute_tool(cad::CadBridgePtr bridge, std::string platform,
                                         std::optional<std::string> client_id, std::string tool,
                                         json::object parameters, std::chrono::seconds timeout) {
  // The timeout travels as a bare count of seconds, 30s as 30. It must not be negative, since the
  // unsigned cast would wrap it.
  auto op = cad::execute_cad_tool(std::move(bridge), std::move(platform), std::move(client_id), std::move(tool),
                                  json::value(std::move(parameters)), static_cast<std::uint64_t>(timeout.count()));
  co_return from_bridge(co_await std::move(op));
}

// The reader fails by throwing; the route wants the text to classify it.
awaitable<CadResult> read_script_result(json::value result, std::string platform, std::string tool,
                                        agent::ScriptResultOptions options) {
  std::optional<std::string> failure;
  try {
    auto op = agent::read_autocad_script_result(std::move(platform), std::move(tool), std::move(result),
                                                std::move(options));
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    // The text is copied because what() belongs to the exception, which ends with the handler.
    failure = e.what();
  }
  co_return std::move(*failure);
}

}  // namespace

void bind_cad_bridge(ControlServices& s, cad::CadBridgePtr bridge, agent::ScriptResultOptions script) {
  s.list_clients = [bridge] { return bridge_status(bridge); };
  s.request_data = [bridge](std::string platform, std::optional<std::string> client_id, std::string scope) {
    return bridge_request_data(bridge, std::move(platform), std::move(client_id), std::move(scope));
  };
  s.execute_tool = [bridge](std::string platform, std::optional<std::string> client_id, std::string tool,
                            json::object parameters, std::chrono::seconds timeout) {
    return bridge_execute_tool(bridge, std::move(platform), std::move(client_id), std::move(tool),
                               std::move(parameters), timeout);
  };
  s.read_script_result = [script](json::value result, std::string platform, std::string tool) {
    return read_script_result(std::move(result), std::move(platform), std::move(tool), script);
  };
}

ControlServices control_services_for(const AppPtr& app) {
  ControlServices s;
  // Without this service access_token stays empty, which the relay routes answer with
  // login_required.
  if (auto auth = app->try_state<auth::AuthService>()) {
    // This lambda is itself a coroutine and reads auth through its closure, so the std::function
    // must stay alive while the awaitable runs.
    s.access_token = [auth]() -> awaitable<std::optional<std::string>> {
      auto op = auth->access_token();
      auto r = co_await std::move(op);
      if (!r.ok()) co_return std::nullopt;
      co_return r.value();
    };
  }
  if (auto bridge = app->try_state<cad::CadBridge>()) bind_cad_bridge(s, bridge);
  return s;
}

}  // namespace vq::mcp_control
