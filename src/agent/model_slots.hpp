#pragma once
// Which models a run plans with (from the environment) and the slot of its
// primary model that it holds from before its first model call to its end.
#include <memory>
#include <string>
#include <vector>

#include "agent/llm.hpp"
#include "agent/state.hpp"

namespace vq::agent {

inline constexpr std::string_view kModelQueueClosed = "모델 실행 큐가 닫혔습니다";
inline constexpr std::uint32_t kAgentMaxTokens = 2048;

// The primary candidate (VELQOR_AGENT_MODEL_PROFILE), then the fallback
// (VELQOR_AGENT_PLANNER_FALLBACK) when valid and different.
std::vector<ModelCandidate> select_model_candidates();

// One permit of a model's slot; given back when this goes.
struct ModelSlot {
  std::string key;
  std::shared_ptr<Semaphore> semaphore;
  Permit permit;  // declared last: released before the semaphore handle goes
};

// Waits for a permit of the candidate's slot (made on first use).
awaitable<AgentResult<ModelSlot>> acquire_model_slot(AgentRunRegistry& registry, const ModelCandidate& primary);

}  // namespace vq::agent
