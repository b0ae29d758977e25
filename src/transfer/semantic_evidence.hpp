#pragma once
// The bounded review record of an exported mesh bundle: platform, units,
// Revit source elements, the plug-in's concept evidence and, per element of
// the seven collections, its identity and a millimetre bounding box (instance
// boxes walk their definition tree with the composed transform). The bundle
// is read as spans: one validating pass, then only the elements the budgets
// admit are parsed, one at a time; definitions are indexed by id.
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vq::transfer {

inline constexpr std::size_t kEvidenceTextScalars = 2048;
inline constexpr std::size_t kEvidenceElementBudget = 50'000;
inline constexpr std::size_t kEvidenceIdsPerElement = 128;
inline constexpr std::uint64_t kEvidencePointsPerBox = 250'000;
inline constexpr int kEvidenceMaxNesting = 32;
inline constexpr double kEvidenceCoordinateBound = 1e12;

// The two failures: not JSON, or a root that is not an object.
class SemanticEvidenceError : public Error {
 public:
  using Error::Error;
};

// Blocking. Throws SemanticEvidenceError.
json::object parse_semantic_evidence(std::string_view bundle);

// A member read as evidence text: a string without control characters, cut
// after 2,048 code points; nothing for an empty result or a non-string.
std::optional<std::string> clean_evidence_text(const json::value* v);

}  // namespace vq::transfer
