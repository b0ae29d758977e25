/*
 * Builds one step event from the reporter's task and counter and hands it to the app, if there is
 * one.
 */
#include "agent/run/step_events.hpp"

namespace vq::agent {

void emit_agent_step(AgentStepReporter& run, std::string_view stage, std::string_view status,
                     std::optional<std::string_view> tool, json::value data, bool credits_charged) {
  ++run.seq;
  json::object ev;
  ev["task"] = run.task;
  ev["seq"] = run.seq;
  ev["stage"] = stage;
  ev["status"] = status;
  // Without a tool the key is still sent, as null, so events keep one shape.
  ev["tool"] = tool ? json::value(*tool) : json::value(nullptr);
  ev["data"] = std::move(data);
  ev["creditsCharged"] = credits_charged ? json::value(kBilledCredits) : json::value(nullptr);
  try {
    if (run.app) run.app->emit(kAgentStepEvent, std::move(ev));
  } catch (...) {
  }
}

}  // namespace vq::agent
