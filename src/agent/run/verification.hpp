#pragma once
// What an agent run has established and still owes, and the gate that holds
// each tool call to it before the call reaches the CAD program.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/canvas/canvas_types.hpp"
#include "util/json.hpp"

namespace vq::agent {

// The layer visibility a display call asked for, until a layer listing confirms it.
struct LayerDisplayExpectation {
  enum class Kind { all_visible, layer_states, only_layers };
  Kind kind = Kind::all_visible;
  std::vector<std::pair<std::string, bool>> states;  // layer_states: (name, visible)
  std::vector<std::string> layers;                   // only_layers
  bool operator==(const LayerDisplayExpectation&) const = default;
};

// One run's record. The targeting part is shared with the canvas hints:
// queried_block_names are the expanded block names, block_instance_handles
// the collected object ids, investigation_layers the layer scope.
struct AgentVerificationState : CanvasTargetingState {
  std::optional<LayerDisplayExpectation> pending_layer_display;
  std::uint32_t verification_failures = 0;
  bool delete_confirmed = false;
  bool mutation_ran = false;
  bool script_requested = false;
  bool confirmation_requested = false;
  bool bulk_unconfirmed = false;
  bool confirmation_given = false;
  // No object evidence was sent: the drawing's own layers and buckets, those
  // the run lists with query-layers and query-buckets included, may be named
  // by a canvas action (kept in evidence_ids).
  bool widen_evidence_with_drawing = false;
};

// {"error": text, "reason": code}
json::object tool_call_refusal(std::string_view error, std::string_view reason);

// Nothing when the call may run; otherwise the refusal the model receives.
std::optional<json::object> verify_agent_tool_call(const AgentVerificationState& state, std::string_view tool,
                                                   const json::value& arguments);

bool is_display_tool_name(std::string_view name);
bool is_mutating_tool_name(std::string_view name);
// "fingerprint", "verify" or "execute".
std::string_view agent_step_stage_for_tool(std::string_view name, bool verifying);

// The member of an object; nothing for other values.
const json::value* json_member(const json::value& v, std::string_view key);
// A non-negative JSON integer (never a float such as 80.0).
std::optional<std::uint64_t> json_unsigned(const json::value& v);
bool ascii_iequal(std::string_view a, std::string_view b);
bool contains_name_ignore_case(const std::vector<std::string>& names, std::string_view name);

bool find_approved_block_name(const json::value& arguments, const std::vector<std::string>& approved_block_names,
                              const std::vector<std::string>& layer_scope);
bool validate_investigation_query(const json::value& arguments, const std::vector<std::string>& terms,
                                  const std::vector<std::string>& layer_scope);
bool names_match_ignore_case(const json::array& values, const std::vector<std::string>& names);
bool layers_param_matches_scope(const json::value& arguments, const std::vector<std::string>& layer_scope);
bool bucket_targets_match_approved(const json::value& arguments, const std::vector<CanvasBucketTarget>& approved);
bool ids_match_approved(const json::value& arguments, const std::vector<std::string>& ids);
bool all_approved_blocks_expanded(const AgentVerificationState& state);

}  // namespace vq::agent
