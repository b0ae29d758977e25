#pragma once
// The corrective instructions the agent engine hands the model while approved
// object targets or an object investigation are still owed.
#include <string>
#include <vector>

#include "agent/canvas/canvas_types.hpp"

namespace vq::agent {

std::string build_object_investigation_hint(const CanvasTargetingState& state);
std::string build_approved_block_hint(const CanvasTargetingState& state);
// Approved block names not yet queried (ASCII case ignored), in approved order.
std::vector<std::string> pending_approved_block_names(const CanvasTargetingState& state);
// Approved object ids, then verified handles, without ASCII-case repeats; the
// first spelling of each stays.
std::vector<std::string> merge_names_dedup_ignore_case(const CanvasTargetingState& state);

}  // namespace vq::agent
