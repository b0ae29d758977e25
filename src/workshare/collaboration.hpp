#pragma once
// Editing a project together: version graph edits, comments, canvas shapes
// and phase lanes. Each command checks its arguments, builds its body with one
// of the pure builders below (each throws its failure text) and sends it
// through the workshare frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq::workshare {

// {parentNodeIds?, clearParentVersionId?}: at most 32 parents, each a valid
// id other than `version_id`; something must be given.
json::object build_parents_body(std::string_view version_id,
                                const std::optional<std::vector<std::string>>& parent_node_ids,
                                std::optional<bool> clear_parent_version_id);

// The title trimmed, its control characters dropped, cut after 180 kept
// characters; nothing kept fails.
std::string clean_version_title(std::string_view title);

// Finite x and y, else "invalid position".
void validate_position(double x, double y);

struct CommentDraftArgs {
  std::string body;
  std::optional<std::string> version_id = {};
  std::optional<std::string> anchor_kind = {};
  std::optional<json::value> anchor_position = {};
  std::optional<std::string> parent_comment_id = {};
};
// A JSON object with finite numbers x, y and z; extra members are allowed.
void validate_anchor_position(const json::value& position);
// The comment's body in the order body, versionId, anchorKind,
// anchorPosition, parentCommentId; absent members left out.
json::object build_comment_draft(const CommentDraftArgs& args);

struct CanvasShapeFields {
  std::optional<std::string> kind = {};  // create only
  std::optional<double> x = {}, y = {}, x2 = {}, y2 = {}, width = {}, height = {};
  std::optional<std::string> color = {};
  std::optional<std::string> body = {};
};
json::object validate_canvas_shape(const CanvasShapeFields& fields);

struct PhaseLaneFields {
  std::optional<std::string> name = {};
  std::optional<std::int64_t> order = {};
  std::optional<std::string> color = {};
  std::optional<double> x = {}, y = {}, width = {}, height = {};
};
json::object validate_phase_lane(const PhaseLaneFields& fields);

// workshare_update_parents/_version/_layout, workshare_comment*,
// workshare_shape*, workshare_phase_lane*.
void register_collaboration_commands(CommandTable& t);

}  // namespace vq::workshare
