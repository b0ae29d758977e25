#pragma once
// Checks of the spatial evidence (rooms, regions, storeys and relations).
#include <string_view>
#include <vector>

#include "agent/canvas/canvas_types.hpp"

namespace vq::agent {

bool validate_spatial_context(const CanvasSpatialContext& spatial, std::string_view platform);
bool validate_space_summaries(const std::vector<CanvasSpaceSummary>& spaces);
bool validate_spatial_relations(const std::vector<CanvasSpatialRelation>& relations);
bool is_known_spatial_degraded_reason(std::string_view code);
bool is_known_space_category(std::string_view category);
// 1 to 160 of ASCII letters, digits, ".", "_", ":" and "-".
bool is_valid_spatial_id(std::string_view id);

}  // namespace vq::agent
