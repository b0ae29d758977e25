#pragma once
// The agent run commands: `software_agent_run` checks and registers one task,
// runs it under its time bound, unregisters and reports it;
// `software_agent_cancel` withdraws the CAD tool the run waits for and marks
// the run cancelled.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "app/dispatcher.hpp"
#include "agent/run/orchestrator.hpp"

namespace vq::auth {
class AuthService;
}

namespace vq::agent {

inline constexpr std::chrono::seconds kAgentRunBound{1260};
inline constexpr std::string_view kInvalidTaskId = "invalid task id";
inline constexpr std::string_view kTaskTextLength = "작업 내용은 1~4000자여야 합니다";
inline constexpr std::string_view kRunTimedOut = "에이전트 실행 시간이 초과되었습니다";
inline constexpr std::string_view kRunNotRunning = "에이전트 작업이 실행 중이 아닙니다";
// The cancel's answer when the plug-in's closing connection took the tool with it.
inline constexpr std::string_view kToolWithdrawnByClose = "CAD 연결을 종료하여 대기 중인 도구 실행을 취소했습니다";

// What became of the pending tool a cancel asked to withdraw.
struct ToolWithdrawal {
  enum class Kind { cancel_sent, connection_closing, refused };
  Kind kind = Kind::cancel_sent;
  std::string refusal;  // why it could not be withdrawn (refused only)
};

// What the run commands reach of the CAD bridge: tool execution, the bridge
// status and the withdrawal of a pending tool request.
class AgentCadAccess : public CadToolExecutor {
 public:
  virtual awaitable<json::object> list_clients() = 0;
  // Queues "cad:cancel-tool" for a pending request the plug-in has not
  // started, or learns that its connection is closing and took it along.
  virtual awaitable<ToolWithdrawal> cancel_pending_tool(std::string platform, std::string request_id) = 0;
};

void validate_agent_task_id(std::string_view id);

// Everything one run command uses; the states of the call, or test doubles.
struct AgentRunServices {
  AppPtr app;
  std::shared_ptr<AgentRunRegistry> registry;
  std::shared_ptr<AgentCadAccess> cad;
  std::shared_ptr<api::ApiClient> api;
  ModelCallPorts model;
  // The sign-in token for the analytics report; nothing when unavailable.
  std::function<awaitable<std::optional<std::string>>()> analytics_token;
  std::chrono::steady_clock::duration bound = kAgentRunBound;
};

// Reads the "input" argument (dispatcher-style texts for bad members).
SoftwareAgentRunInput read_agent_run_input(const Call& c);

awaitable<json::value> software_agent_run(AgentRunServices& services, const SoftwareAgentRunInput& input);
awaitable<json::value> software_agent_cancel(AgentRunRegistry& registry, AgentCadAccess& cad, const std::string& task);

// {"source": "studio_software", ...} of one finished run.
json::object make_agent_run_event(const SoftwareAgentRunInput& input, bool success,
                                  std::chrono::steady_clock::duration elapsed);

void register_agent_commands(CommandTable& t);

}  // namespace vq::agent
