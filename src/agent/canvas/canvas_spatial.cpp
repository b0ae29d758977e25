/*
 * Decides whether spatial evidence already read from JSON may be used in a run.
 * validate_spatial_context tests sizes, totals and fixed words first, then hands the two lists to
 * the checks for spaces and relations, and each space's belief goes through belief_valid. Nothing
 * is changed or repaired: the first broken rule gives false, without saying which one it was. The
 * functions share no state, so the list checks and word tests can also be called on their own.
 */
#include "agent/canvas/canvas_spatial.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "util/text.hpp"

namespace vq::agent {

namespace {

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Free texts of spatial records may be empty, but they go into the model's
// evidence text, so a line break or other control character is refused.
bool free_text_ok(std::string_view s, std::size_t max) {
  return text::scalar_count(s) <= max && !text::has_control(s);
}

// Checks the words of a belief first and then how they fit together: decision, source and set must
// not contradict one another.
bool belief_valid(const CanvasSpaceBelief& b) {
  const auto& set = b.conformal_set;
  // Eleven is the number of known categories, so with repeats refused below, a longer set could
  // not be valid.
  if (set.empty() || set.size() > 11) return false;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (!is_known_space_category(set[i])) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (set[j] == set[i]) return false;
  }
  if (std::find(set.begin(), set.end(), b.top) == set.end()) return false;
  if (!is_known_space_category(b.top)) return false;
  // The finite test is what stops NaN: both range comparisons are false for NaN, so it would
  // otherwise pass.
  if (!std::isfinite(b.posterior) || b.posterior < 0.0 || b.posterior > 1.0) return false;
  if (!one_of(b.gate, {"tau_seed", "conformal"})) return false;
  if (!one_of(b.source, {"derived", "observed", "user_gold", "prior_only"})) return false;
  if (!one_of(b.decision, {"unknown", "verified", "user_gold", "hypothesis"})) return false;
  if (b.channels.size() > 6) return false;
  for (const auto& c : b.channels)
    if (!one_of(c, {"name", "fixture", "geometry", "topology", "v1_geom_arm", "v1_block_nb"})) return false;
  // A settled decision leaves one choice. With top `kitchen`, the set {kitchen} passes as
  // `verified`, while {kitchen, living} is refused.
  if ((b.decision == "verified" || b.decision == "user_gold") && !(set.size() == 1 && set[0] == b.top)) return false;
  // This rule runs one way: a `user_gold` source may still carry another decision, but a
  // `user_gold` decision needs that source.
  if (b.decision == "user_gold" && b.source != "user_gold") return false;
  if (b.source == "prior_only" && b.decision != "unknown") return false;
  return true;
}

}  // namespace

bool is_known_spatial_degraded_reason(std::string_view code) {
  return one_of(code, {"unknown_units", "tool_unavailable", "no_candidates", "payload_truncated", "invalid_input",
                       "unsupported_platform", "invalid_payload", "input_limit_exceeded", "no_rooms_placed",
                       "no_usable_candidates", "missing_geometry", "candidate_limit_exceeded",
                       "spatial_density_limit_exceeded"});
}

bool is_known_space_category(std::string_view c) {
  return one_of(c, {"living", "office", "bedroom", "kitchen", "hallway", "balcony", "storage", "unknown", "bathroom",
                    "entrance", "stair_core"});
}

// Every accepted character is one byte, so the byte length is also the character count. A byte of
// a non-ASCII letter matches none of the ranges and refuses the id.
bool is_valid_spatial_id(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

bool validate_space_summaries(const std::vector<CanvasSpaceSummary>& spaces) {
  for (const auto& s : spaces) {
    if (!is_valid_spatial_id(s.id) || !is_valid_spatial_id(s.region_id)) return false;
    if (!free_text_ok(s.storey_id, 160)) return false;
    if (s.name && !free_text_ok(*s.name, 512)) return false;
    // An unknown area has to be left out; a present 0 is refused.
    if (s.area_mm2 && !(std::isfinite(*s.area_mm2) && *s.area_mm2 > 0.0 && *s.area_mm2 <= 1e24)) return false;
    if (s.belief && !belief_valid(*s.belief)) return false;
  }
  return true;
}

bool validate_spatial_relations(const std::vector<CanvasSpatialRelation>& relations) {
  for (const auto& r : relations) {
    if (!free_text_ok(r.s, 160) || !free_text_ok(r.o, 160)) return false;
    if (!one_of(r.p, {"onStorey", "contains", "boundedBy", "adjacentTo", "connectsTo", "corresponds", "referencedBy"}))
      return false;
  }
  return true;
}

bool validate_spatial_context(const CanvasSpatialContext& s, std::string_view platform) {
  if (s.spaces.size() > 512 || s.relations.size() > 2048) return false;
  if (s.total_spaces > 4096 || s.total_regions > 4096) return false;
  if (s.total_adjacent_pairs > 250000 || s.total_contains_pairs > 250000) return false;
  // The list may be a shortened part of the total but not exceed it: 40 listed spaces with a total
  // of 30 are refused.
  if (s.total_spaces < s.spaces.size()) return false;
  // Evidence gathered for another platform than the run's is refused whole.
  if (s.platform != platform) return false;
  if (!one_of(s.coverage, {"model_rooms", "unsupported", "current_view"})) return false;
  if (!one_of(s.status, {"ready", "degraded"})) return false;
  if (s.degraded_reason && !is_known_spatial_degraded_reason(*s.degraded_reason)) return false;
  return validate_space_summaries(s.spaces) && validate_spatial_relations(s.relations);
}

}  // namespace vq::agent
