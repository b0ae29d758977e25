#pragma once
// The CAD identifier rule: trimmed, 1..max characters of A-Z a-z 0-9 _ . : -
#include <optional>
#include <string>
#include <string_view>

namespace vq::mcp_control {

// The trimmed identifier, or nothing when it breaks the rule.
std::optional<std::string> cad_identifier(std::string_view raw, std::size_t max_chars);

}  // namespace vq::mcp_control
