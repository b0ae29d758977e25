#include "mcp_control/services.hpp"

#include "auth/service.hpp"

namespace vq::mcp_control {

ControlServices control_services_for(const AppPtr& app) {
  ControlServices s;
  if (auto auth = app->try_state<auth::AuthService>()) {
    s.access_token = [auth]() -> awaitable<std::optional<std::string>> {
      auto op = auth->access_token();
      auto r = co_await std::move(op);
      if (!r.ok()) co_return std::nullopt;
      co_return r.value();
    };
  }
  // The CAD bridge joins here once it is a managed state; until then the CAD
  // routes answer with the bridge's absence as a failure.
  s.list_clients = [] { return json::value(json::object{}); };
  s.request_data = [](std::string, std::optional<std::string>, std::string) -> awaitable<CadResult> {
    co_return std::string("CAD bridge is not running");
  };
  s.execute_tool = [](std::string, std::optional<std::string>, std::string, json::object,
                      std::chrono::seconds) -> awaitable<CadResult> {
    co_return std::string("CAD bridge is not running");
  };
  return s;
}

}  // namespace vq::mcp_control
