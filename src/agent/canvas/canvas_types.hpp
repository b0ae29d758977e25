#pragma once
// The canvas snapshot an agent run receives from the user interface, and the
// per-run targeting facts that the targeting hints and the final canvas
// actions read. The agent engine builds on these; nothing here depends on it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq::agent {

// One component card on the canvas.
struct CanvasComponent {
  std::string id;
  std::string name;
};

// A bucket (category, family, type, tag, group or component) by which a
// platform without layers groups its objects.
struct CanvasBucketTarget {
  std::string kind;
  std::string id;
  std::string name;
  bool operator==(const CanvasBucketTarget&) const = default;
};

struct CanvasLayerSummary {
  std::string name;
  std::optional<bool> visible;
  std::optional<std::uint64_t> object_count;
};

// Bounding-box size in millimetres.
struct CanvasObjectBbox {
  std::optional<double> w;
  std::optional<double> d;
  std::optional<double> h;
};

// How the plug-in finds a candidate's objects; only the member of `type` is set.
struct CanvasObjectLocator {
  enum class Type { block_name, object_ids, bucket };
  Type type = Type::block_name;
  std::string block_name;        // Type::block_name
  std::vector<std::string> ids;  // Type::object_ids
  CanvasBucketTarget target;     // Type::bucket
};

struct CanvasObjectCandidate {
  std::string kind;
  std::string key;
  std::optional<std::string> name;
  std::string concept_name;  // JSON `concept`
  double posterior = 0.0;
  std::string decision;
  std::string source;
  std::optional<CanvasObjectLocator> locator;
  std::vector<std::string> nested_identity_names;
  bool dynamic_block = false;
  std::vector<std::string> layer_names;
  std::vector<std::string> sample_ids;
  std::optional<CanvasObjectBbox> bbox_mm;
};

struct CanvasObjectEvidence {
  std::string platform;
  std::string status;
  std::string coverage;
  std::optional<std::string> degraded_reason;
  std::vector<std::string> target_concepts;
  std::uint64_t total_scanned = 0;
  bool truncated = false;
  std::vector<CanvasObjectCandidate> candidates;
};

struct CanvasSpaceBelief {
  std::string top;
  double posterior = 0.0;
  bool calibrated = false;
  std::string gate;
  std::vector<std::string> conformal_set;
  std::string source;
  std::string decision;
  std::vector<std::string> channels;
};

struct CanvasSpaceSummary {
  std::string id;
  std::optional<std::string> name;
  std::string region_id;
  std::string storey_id;
  std::optional<double> area_mm2;
  std::optional<CanvasSpaceBelief> belief;
};

// One (subject, predicate, object) triple.
struct CanvasSpatialRelation {
  std::string s;
  std::string p;
  std::string o;
};

struct CanvasSpatialContext {
  std::string platform;
  std::string coverage;
  std::string status;
  std::optional<std::string> degraded_reason;
  std::uint64_t total_spaces = 0;
  std::uint64_t total_regions = 0;
  std::uint64_t total_adjacent_pairs = 0;
  std::uint64_t total_contains_pairs = 0;
  bool truncated = false;
  std::vector<CanvasSpaceSummary> spaces;
  std::vector<CanvasSpatialRelation> relations;
};

struct CanvasContext {
  std::vector<CanvasComponent> components;
  std::vector<std::string> selected_layer_names;
  std::vector<CanvasBucketTarget> selected_bucket_targets;
  std::vector<CanvasLayerSummary> layers;
  std::optional<CanvasObjectEvidence> object_evidence;
  std::optional<CanvasSpatialContext> spatial;
  // JSON `totalLayers`: how many layers the drawing has, when the page sends
  // fewer than that (a run carries at most 4096).
  std::optional<std::uint64_t> total_layers;
};

// The one canvas operation a request asks for; only a `respond` action of
// that op can survive.
enum class CanvasActionIntent : std::uint8_t { none = 0, classify = 1, make_component = 2, merge = 3 };
using CanvasActionMode = CanvasActionIntent;

// The ids that the final canvas actions may name; within each list no two
// entries are equal ignoring ASCII case (the first spelling is kept).
struct CanvasEvidenceIds {
  std::vector<std::string> layer_names;    // of approved candidates
  std::vector<std::string> bucket_ids;     // of approved bucket locators
  std::vector<std::string> component_ids;  // of the canvas cards
};
using CanvasActionEvidence = CanvasEvidenceIds;

// The part of a run's verification state that the targeting hints and the
// display refusal notice read. The engine's own state extends it, so these
// functions take the engine's record as it is. Comments name the engine's
// wording where it differs.
struct CanvasTargetingState {
  std::vector<std::string> approved_block_names;
  std::vector<std::string> approved_object_ids;
  std::vector<CanvasBucketTarget> approved_bucket_targets;
  // Approved block names already expanded by query-block-instances.
  std::vector<std::string> queried_block_names;
  // Handles verified by block-instance queries and the object investigation
  // (the engine's collected object ids); sorted, no exact duplicates.
  std::vector<std::string> block_instance_handles;
  std::vector<std::string> investigation_terms;
  // Layers the investigation and block queries are confined to (layer scope).
  std::vector<std::string> investigation_layers;

  bool approved_targets_present = false;   // has approved targets
  bool approved_display_applied = false;   // object display applied
  bool object_investigation_required = false;
  bool object_investigation_done = false;
  bool hide_refused = false;               // the request holds hide words
  bool named_layer_missing = false;        // layer scope invalid
  bool object_display_requested = false;   // object display request
  bool layer_range_overflow = false;       // layer scope overflow
  bool block_candidate_overflow = false;   // investigation overflow

  CanvasEvidenceIds evidence_ids;          // canvas action evidence
};

}  // namespace vq::agent
