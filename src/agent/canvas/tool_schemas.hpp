#pragma once
// Tool input schemas rewritten into the JSON Schema subset the hosted model
// provider accepts.
#include <optional>
#include <string_view>

#include "util/json.hpp"

namespace vq::agent {

// Schemas nested deeper than this many levels are not offered with parameters.
inline constexpr std::size_t kMaxSchemaDepth = 32;

// Keeps type, enum, format, items, required, nullable, properties and
// description; resolves type arrays; adds the types the provider needs.
json::value sanitize_tool_schema(const json::value& schema, bool root);
// The provider's structural rules for a cleaned schema.
bool validate_sanitized_schema(const json::value& schema);

// The `parameters` of a tool declaration: none for a null schema, and none
// (with a log line naming the tool) when the cleaned schema fails the rules.
std::optional<json::value> clean_tool_parameters(std::string_view tool_name, const json::value& input_schema);

}  // namespace vq::agent
