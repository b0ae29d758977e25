#pragma once
// The input of one agent run and the state its task owns while it runs.
#include <optional>
#include <string>
#include <vector>

#include "agent/canvas/canvas_types.hpp"
#include "agent/run/step_events.hpp"
#include "agent/run/usage.hpp"
#include "agent/run/verification.hpp"
#include "agent/tool_catalog.hpp"
#include "util/json.hpp"

namespace vq::agent {

struct SoftwareAgentRunInput {
  std::string task_id;
  std::string text;
  std::string platform;
  std::optional<std::string> client_id;
  std::optional<std::string> locale;
  std::optional<CanvasContext> canvas_context;
};

struct AgentRunContext {
  AgentStepReporter steps;  // its task is the run's task id
  AgentRunUsage usage;
  std::string platform;
  std::optional<std::string> client_id;

  // Intake and discovery.
  std::string intent;
  std::string request_lower;
  json::array plugin_tools;
  std::vector<AgentToolSpec> tools;
  json::object cad_context;
  std::string locale = "ko";

  // Targeting.
  CanvasActionMode canvas_action_mode = CanvasActionMode::none;
  std::vector<std::string> layer_scope;
  bool layer_scope_unresolved = false;
  bool layer_scope_overflow = false;
  std::vector<std::string> investigation_terms;
  AgentVerificationState verification;

  json::array messages;
};

}  // namespace vq::agent
