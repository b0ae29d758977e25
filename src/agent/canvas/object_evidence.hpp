#pragma once
// Checks of the object-probability evidence: the scan's candidate groups of
// objects with their concept, decision and locator.
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/canvas/canvas_types.hpp"

namespace vq::agent {

// The whole record against the run's platform.
bool validate_object_evidence(const CanvasObjectEvidence& evidence, std::string_view platform);
// Every candidate, in order; `evidence` supplies the target concepts.
bool validate_object_candidates(const std::vector<CanvasObjectCandidate>& candidates, std::string_view platform,
                                const CanvasObjectEvidence& evidence);

// The ids of every "object_ids" locator, candidate by candidate.
std::vector<std::string> collect_candidate_object_ids(const std::vector<CanvasObjectCandidate>& candidates);
// The sample ids of every candidate, candidate by candidate.

bool is_dwg_family(std::string_view platform);
// A DWG handle, a Rhino GUID text, or a context text of at most 160 elsewhere.
bool is_valid_sample_id(std::string_view id, std::string_view platform);
// Texts with ASCII letters lower-cased; the count of distinct ones.
std::set<std::string> build_lowercase_name_set(const std::vector<std::string>& texts);
std::size_t count_distinct_texts(const std::vector<std::string>& texts);
// Every text is 1 to 64 bytes of ASCII letters, digits and "_".
bool is_valid_concept_list(const std::vector<std::string>& texts);
bool is_known_object_degraded_reason(std::string_view reason);
bool is_valid_bucket_locator_target(const CanvasBucketTarget& target, const std::vector<std::string_view>& kinds);

using GuidValue = std::array<std::uint8_t, 16>;
// 32 hex digits, 8-4-4-4-12, that form in braces, or "urn:uuid:" and that form.
bool is_guid_text(std::string_view text);
bool are_guid_texts(const std::vector<std::string>& texts);
std::set<GuidValue> build_guid_set(const std::vector<std::string>& texts);

bool has_bad_nested_identity_name(const std::vector<std::string>& names);
// Full Unicode lower-casing of every name.
std::set<std::string> build_nested_name_set(const std::vector<std::string>& names);

}  // namespace vq::agent
