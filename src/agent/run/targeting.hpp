#pragma once
// What a request may change and touch, worked out once before the first
// model call: the canvas action mode, the layer scope, the approved object
// targets, the ids canvas actions may use, the investigation terms, and the
// run's verification state built from them.
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/run_context.hpp"

namespace vq::agent {

inline constexpr std::size_t kMaxLayerScope = 16;
inline constexpr std::size_t kMaxInvestigationTerms = 16;

CanvasActionMode compute_canvas_action_mode(std::string_view intent, std::string_view request_lower);

struct LayerScope {
  std::vector<std::string> names;
  bool unresolved = false;
  bool overflow = false;
};
LayerScope compute_layer_scope(std::string_view request_lower, const std::optional<CanvasContext>& context);

std::vector<std::string> compute_investigation_terms(const std::optional<CanvasContext>& context);

bool has_query_entities_tool(const std::vector<AgentToolSpec>& tools);

// Fills the run's targeting members and its verification state; needs the
// intent, `request_lower` and the tool list of discovery.
void prepare_run_targets(AgentRunContext& run, const SoftwareAgentRunInput& input);

}  // namespace vq::agent
