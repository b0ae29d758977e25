#pragma once
// One model tool call of an agent run: pre-checks, confirmation holds, the
// verification gate and loop guard, the CAD call, acceptance of its result,
// and the tool message the model receives.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm.hpp"
#include "agent/run/cad_executor.hpp"
#include "agent/run/step_events.hpp"
#include "agent/run/tool_checks.hpp"
#include "agent/run/usage.hpp"
#include "agent/run/verification.hpp"
#include "agent/state.hpp"
#include "agent/tool_catalog.hpp"

namespace vq::agent {

struct ToolCallOutcome {
  enum class Kind { tool_result, loop_guard_tripped, outcome_unknown };
  Kind kind = Kind::tool_result;
  json::value content;  // the tool message content; null for loop_guard_tripped
};

// What one call borrows from its run.
struct ToolCallContext {
  AgentRunRegistry& registry;
  CadToolExecutor& cad;
  AgentStepReporter& steps;  // its task is the run's task id
  std::string platform;
  std::optional<std::string> client_id;
  const std::vector<AgentToolSpec>& tools;             // the run's whole list
  const std::vector<const AgentToolSpec*>& offered;    // the tools of this planning turn
  AgentLoopGuard& guard;
  AgentRunUsage& usage;
  AgentVerificationState& state;
};

awaitable<ToolCallOutcome> execute_agent_tool_call(ToolCallContext& ctx, const AgentToolCall& call);

// The expectation a layer display call sets: nothing for other calls, or
// `invalid` when its target state cannot be read safely.
struct LayerExpectationRead {
  bool invalid = false;
  std::optional<LayerDisplayExpectation> expectation;
};
LayerExpectationRead read_layer_display_expectation(std::string_view tool, const json::value& arguments);

// A creation call that makes more than 64 things at once.
bool is_bulk_creation(std::string_view tool, const json::value& arguments);

}  // namespace vq::agent
