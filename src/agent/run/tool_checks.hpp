#pragma once
// Pure checks of one model tool call before it can reach the CAD program:
// arguments against the offered schema and size limits, deleting scripts,
// and the guard that stops a model repeating the same call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tool_catalog.hpp"
#include "util/json.hpp"

namespace vq::agent {

inline constexpr std::size_t kMaxToolCallIds = 5000;
inline constexpr std::size_t kMaxToolCallArgumentBytes = 524288;

// Nothing when the call passes, otherwise the refusal text.
std::optional<std::string> check_tool_call_arguments(const AgentToolSpec& spec, const json::value& arguments);
std::optional<std::string> validate_tool_parameter_types(std::string_view name, const json::value& value,
                                                         const json::value& property_schema);
bool json_type_matches(const json::value& value, std::string_view type_name);
// An execute-script call whose code deletes objects.
bool detect_destructive_script(const json::value& arguments);
// A copy with every object's members sorted by key (byte order).
json::value canonicalize_json_value(const json::value& value);

struct AgentLoopGuard {
  std::optional<std::string> last_signature;
  std::uint32_t repeat_count = 0;
  std::uint32_t threshold = 3;  // 0 counts as 1
  bool enabled = true;
};

struct LoopGuardTrip {
  std::string tool;
  std::uint32_t count = 0;
};

std::string tool_call_signature(std::string_view tool, const json::value& arguments);
// Records the call; a trip when it is the threshold-th identical call in a row.
std::optional<LoopGuardTrip> check_tool_call_repeat(AgentLoopGuard& guard, std::string_view tool,
                                                    const json::value& arguments);

}  // namespace vq::agent
