#pragma once
// The `respond` tool as the model sees it and the result record of a run.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/usage.hpp"
#include "util/json.hpp"

namespace vq::agent {

inline constexpr std::string_view kRespondTool = "respond";

// {"name": "respond", "description", "parameters"}; built fresh for each call.
json::object build_respond_tool();

// {"task", "reply", "canvasActions", "cancelled", "notice", "usage"}.
json::object format_agent_run_result(std::string_view task, std::string_view reply,
                                     std::vector<json::object> canvas_actions, bool cancelled,
                                     const AgentRunUsage& usage, std::optional<std::string_view> notice);

json::object usage_json(const AgentRunUsage& usage);

}  // namespace vq::agent
