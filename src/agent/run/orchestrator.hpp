#pragma once
// The body of one agent run: checks and discovery, targeting, the model slot,
// then the bounded plan-and-act loop until `respond`, a final text, a limit,
// an unconfirmed CAD outcome or a cancel.
#include <functional>

#include "app/app.hpp"
#include "agent/llm.hpp"
#include "agent/run/cad_executor.hpp"
#include "agent/run/run_context.hpp"
#include "agent/state.hpp"

namespace vq::agent {

inline constexpr std::uint32_t kIterationCap = 10;
inline constexpr std::uint32_t kToolCallBudget = 16;

// What a run reaches outside itself.
struct AgentRunPorts {
  AgentRunRegistry& registry;
  ModelCallPorts model;
  CadToolExecutor& cad;
  // The bridge status by platform name.
  std::function<awaitable<json::object>()> list_clients;
};

awaitable<AgentResult<json::object>> run_software_agent(const AppPtr& app, AgentRunPorts& ports,
                                                        const SoftwareAgentRunInput& input);

}  // namespace vq::agent
