#pragma once
// How a classification of the drawing reads layer (and bucket) names: as CAD
// users write them. Names built by the field's layer-naming standards are
// read by their parts - a discipline designator ("A", "S", "E", or two
// letters such as "AE"), a major group ("WALL", "GLAZ", "COLS", "ANNO") and
// modifiers ("PATT", "DIMS") - and free names by the concept vocabulary, the
// standards' abbreviations and plural words, and Korean words with their
// common synonyms ("창호"). This reading only groups a drawing; whether a name
// names a concept for the object evidence stays the vocabulary's own test.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vq::agent {

// The groups a classification makes, in their order: the vocabulary's
// concepts (each by its first Korean keyword), then the systems and
// disciplines of the standards that the vocabulary has no concept for.
const std::vector<std::string_view>& classification_group_labels();

// The group of a name, as an index into the labels; nothing when the name
// says nothing a CAD user would group it by.
std::optional<std::size_t> classification_group_of(std::string_view name);

}  // namespace vq::agent
