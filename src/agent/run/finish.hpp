#pragma once
// The closing step of a run whose tool loop stopped before the model
// responded: a fixed explanation of what is still owed, or one last model
// call that may only call `respond`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/llm.hpp"
#include "agent/run/step_events.hpp"
#include "agent/run/usage.hpp"
#include "agent/run/verification.hpp"

namespace vq::agent {

inline constexpr std::string_view kStopIterationCap = "iterationCap";
inline constexpr std::string_view kStopLoopGuard = "loopGuard";
inline constexpr std::string_view kStopOutcomeUnknown = "outcomeUnknown";

struct ClosingInput {
  std::string stop_reason;
  std::optional<std::string> unanswered_call_id;  // the call the loop guard held back
  AgentStepReporter& steps;
  AgentRunUsage& usage;
  json::array& messages;
  const ModelCallPorts& ports;
  std::vector<ModelCandidate> candidates;
  std::string system_prompt;  // of the last planning call
  std::uint32_t max_tokens = 2048;
  const AgentVerificationState& state;
  CanvasActionMode mode = CanvasActionMode::none;
  const CanvasActionEvidence& evidence;
};

// The fixed closing text the state calls for, or nothing (the forced call).
std::optional<std::string> choose_closing_text(std::string_view stop_reason, const AgentVerificationState& state,
                                               CanvasActionMode mode);

// The run's result, or its error text.
awaitable<AgentResult<json::object>> finish_agent_run(ClosingInput& in);

}  // namespace vq::agent
