/*
 * Adapts the agent's CAD interface to the functions that work on the shared bridge. Tool runs, the
 * client list and withdrawals go through the bridge, while the script check and the reading of
 * script results need only their arguments and the stored options. A failed tool run becomes a
 * thrown Error, but a failed withdrawal is returned as a value.
 */
#include "agent/bridge_cad_access.hpp"

#include "cad/registry.hpp"
#include "cad/requests.hpp"
#include "cad/script_check.hpp"
#include "util/error.hpp"

namespace vq::agent {

BridgeCadAccess::BridgeCadAccess(cad::CadBridgePtr bridge, ScriptResultOptions script_results)
    : bridge_(std::move(bridge)), script_results_(std::move(script_results)) {}

awaitable<json::value> BridgeCadAccess::execute_tool(std::string platform, std::optional<std::string> client_id,
                                                     std::string tool, json::value params,
                                                     std::uint64_t timeout_seconds, std::string request_id) {
  // The caller's request id goes along with the call, so that cancel_pending_tool can later name
  // this same execution by platform and id.
  auto r = co_await cad::execute_cad_tool_with_request_id(bridge_, std::move(platform), std::move(client_id),
                                                           std::move(tool), std::move(params), std::move(request_id),
                                                           timeout_seconds);
  // The bridge's text unchanged: an "OUTCOME_UNKNOWN: " prefix must survive.
  if (!r) throw Error(std::move(r.error().text));
  co_return std::move(*r);
}

std::optional<std::string> BridgeCadAccess::check_script_code(std::string_view platform, std::string_view tool,
                                                              const json::value& params) {
  return cad::check_cad_script_code(platform, tool, params);
}

// The result is passed on for every platform and tool without a test here; the options given at
// construction go with each call.
awaitable<json::value> BridgeCadAccess::read_script_result(std::string platform, std::string tool,
                                                           json::value result) {
  co_return co_await read_autocad_script_result(std::move(platform), std::move(tool), std::move(result),
                                                script_results_);
}

awaitable<json::object> BridgeCadAccess::list_clients() { co_return co_await cad::list_cad_clients(bridge_); }

awaitable<ToolWithdrawal> BridgeCadAccess::cancel_pending_tool(std::string platform, std::string request_id) {
  auto r = co_await cad::cancel_pending_cad_tool(bridge_, std::move(platform), std::move(request_id));
  // A refusal is an ordinary outcome of a withdrawal, so its text is returned in the result and
  // the caller need not catch anything.
  if (!r) co_return ToolWithdrawal{ToolWithdrawal::Kind::refused, std::move(r.error().text)};
  // Any success value other than connection_closing is reported as cancel_sent, so a new value
  // added to the bridge's enum would silently land there.
  co_return ToolWithdrawal{*r == cad::CadToolWithdrawal::connection_closing ? ToolWithdrawal::Kind::connection_closing
                                                                             : ToolWithdrawal::Kind::cancel_sent,
                           {}};
}

// Leaves the script result options at their defaults; a caller that needs others constructs the
// class directly.
std::shared_ptr<AgentCadAccess> make_bridge_cad_access(cad::CadBridgePtr bridge) {
  return std::make_shared<BridgeCadAccess>(std::move(bridge));
}

}  // namespace vq::agent
