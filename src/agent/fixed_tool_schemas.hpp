#pragma once
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace vq::agent {

// The agent's own input schema for a tool whose plug-in schema it does not
// trust; nothing for any other name (exact, case-sensitive). A new value per call.
std::optional<json::value> build_fixed_tool_schema(std::string_view name);

}  // namespace vq::agent
