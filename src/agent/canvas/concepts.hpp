#pragma once
// The building-concept vocabulary by which a name is taken to name a concept
// ("DOOR_A" names "door", "외벽" names "wall_major").
#include <string>
#include <string_view>
#include <vector>

#include "agent/canvas/canvas_types.hpp"

namespace vq::agent {

struct ConceptKeywords {
  std::string_view concept_name;
  std::vector<std::string_view> keywords;  // English ones in upper case
};

// The 28 concepts in their fixed order, with their keywords in table order.
const std::vector<ConceptKeywords>& concept_keyword_table();
// The parent of a concept ("chair" -> "furniture"), or empty.
std::string_view concept_parent(std::string_view concept_name);

// Some keyword of the concept occurs in the text as a whole word (Hangul
// words for Korean keywords, ASCII letter/digit words for English ones).
bool name_matches_concept(std::string_view text, std::string_view concept_name);
// The first concept of the table that the text names, or nothing.
const ConceptKeywords* first_concept_named(std::string_view text);
bool is_sub_concept(std::string_view child, std::string_view parent);
// Neither the candidate's name nor a nested name names a known concept other
// than the candidate's concept, its parent or its child.
bool nested_names_agree_with_concept(const CanvasObjectCandidate& candidate,
                                     const std::vector<std::string>& nested_names);

}  // namespace vq::agent
