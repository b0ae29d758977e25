#pragma once
// The agent's CAD side on the real bridge: tool executions under the run's
// own request ids, the script check, DWG script result files, the bridge
// status and the withdrawal of a pending tool.
#include <memory>

#include "cad/bridge.hpp"
#include "agent/commands.hpp"
#include "cad/script_result.hpp"

namespace vq::agent {

class BridgeCadAccess final : public AgentCadAccess {
 public:
  explicit BridgeCadAccess(cad::CadBridgePtr bridge, ScriptResultOptions script_results = {});

  awaitable<json::value> execute_tool(std::string platform, std::optional<std::string> client_id, std::string tool,
                                      json::value params, std::uint64_t timeout_seconds,
                                      std::string request_id) override;
  std::optional<std::string> check_script_code(std::string_view platform, std::string_view tool,
                                               const json::value& params) override;
  awaitable<json::value> read_script_result(std::string platform, std::string tool, json::value result) override;
  awaitable<json::object> list_clients() override;
  awaitable<ToolWithdrawal> cancel_pending_tool(std::string platform, std::string request_id) override;

 private:
  cad::CadBridgePtr bridge_;
  ScriptResultOptions script_results_;
};

// The managed `AgentCadAccess` of the app, over its bridge state.
std::shared_ptr<AgentCadAccess> make_bridge_cad_access(cad::CadBridgePtr bridge);

}  // namespace vq::agent
