#pragma once
// The semantic-object contract "velqor-semantic-1.0": the user's facts about
// a received drawing, checked structurally and written into the mesh bundle
// before it is uploaded.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vq::transfer {

inline constexpr std::size_t kSemanticObjectLimit = 50'000;
inline constexpr std::size_t kSemanticListByteLimit = 16'777'216;
inline constexpr std::size_t kSemanticTextScalars = 2048;
inline constexpr std::size_t kSemanticRefLimit = 128;
inline constexpr std::size_t kSemanticParameterLimit = 256;
inline constexpr std::size_t kSemanticParameterKeyScalars = 128;
inline constexpr std::string_view kSemanticSchemaVersion = "3.2";
inline constexpr std::string_view kSemanticContract = "velqor-semantic-1.0";

// The text of a member that must be a semantic text (1 to 2,048 code points,
// no control character, not trimmed); throws "<label> must be a string" or
// "<label> is invalid".
std::string_view require_semantic_text(const json::value* v, std::string_view label);

// Blocking. Absent, null or an empty list hands the bundle back untouched;
// otherwise the list is checked (the first fault thrown as vq::Error) and the
// bundle comes back compact with `schemaVersion`, `semanticContract` and
// `semanticObjects` set in place or appended. The bundle is rewritten from
// its spans; only the list goes through the writer.
std::string attach_semantic_objects(std::string bundle, const std::optional<json::value>& semantic_objects);

}  // namespace vq::transfer
