#pragma once
// First filter on generated script code inside tool parameters: language fit,
// size, path traversal, unbounded loops and forbidden patterns. The real guard
// is the script permission of the callers.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vq::cad {

// The Korean refusal text, or nothing when the parameters pass.
std::optional<std::string> check_cad_script_code(std::string_view platform, std::string_view tool_name,
                                                 const json::value& parameters);

}  // namespace vq::cad
