#pragma once
// "software-agent:step": one event per step of an agent run, numbered from 1
// within the run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "util/json.hpp"

namespace vq::agent {

inline constexpr std::string_view kAgentStepEvent = "software-agent:step";
inline constexpr std::int64_t kBilledCredits = 10;

// The part of a run's state that its step events need; used only by the
// run's own task, so the counter needs no lock.
struct AgentStepReporter {
  AppPtr app;
  std::string task;
  std::uint64_t seq = 0;
};

// Never fails: an emission error is ignored and the sequence still advances.
void emit_agent_step(AgentStepReporter& run, std::string_view stage, std::string_view status,
                     std::optional<std::string_view> tool = std::nullopt, json::value data = nullptr,
                     bool credits_charged = false);

}  // namespace vq::agent
