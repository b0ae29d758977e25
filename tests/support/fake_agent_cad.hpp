#pragma once
// The CAD side of agent run commands for tests: tool calls go to a scripted
// FakeCadExecutor; the bridge status is fixed and withdrawals are recorded
// (and may be refused with a scripted text, or meet a closing connection).
#include "agent/commands.hpp"
#include "support/fake_cad_executor.hpp"

namespace vq::test {

class FakeAgentCad : public agent::AgentCadAccess {
 public:
  awaitable<json::value> execute_tool(std::string platform, std::optional<std::string> client_id, std::string tool,
                                      json::value params, std::uint64_t timeout_seconds,
                                      std::string request_id) override {
    co_return co_await tools.execute_tool(platform, client_id, tool, params, timeout_seconds, request_id);
  }
  std::optional<std::string> check_script_code(std::string_view platform, std::string_view tool,
                                               const json::value& params) override {
    return tools.check_script_code(platform, tool, params);
  }
  awaitable<json::value> read_script_result(std::string platform, std::string tool, json::value result) override {
    co_return co_await tools.read_script_result(platform, tool, result);
  }
  awaitable<json::object> list_clients() override { co_return status; }
  awaitable<agent::ToolWithdrawal> cancel_pending_tool(std::string platform, std::string request_id) override {
    using Kind = agent::ToolWithdrawal::Kind;
    withdrawn.emplace_back(platform, request_id);
    if (cancel_refusal) co_return agent::ToolWithdrawal{Kind::refused, *cancel_refusal};
    co_return agent::ToolWithdrawal{connection_closing ? Kind::connection_closing : Kind::cancel_sent, {}};
  }

  FakeCadExecutor tools;
  json::object status{{"autocad", json::object{{"connected", true}}}};
  std::vector<std::pair<std::string, std::string>> withdrawn;
  std::optional<std::string> cancel_refusal;
  // The plug-in's connection is closing as the cancel comes.
  bool connection_closing = false;
};

}  // namespace vq::test
