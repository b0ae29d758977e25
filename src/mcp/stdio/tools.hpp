#pragma once
// The six MCP tools: their catalogue, argument readers and the one control
// request each call makes.
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "mcp/stdio/control_client.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace vq::mcp_stdio {

struct ToolSuccess {
  json::value value;
};
struct ToolArgumentError {
  std::string message;
};
struct ToolUnknown {
  std::string name;
};
using ToolOutcome = std::variant<ToolSuccess, ControlFailure, ToolArgumentError, ToolUnknown>;

json::array mcp_tool_catalog();

// Sends one control request; replaced in tests to see what a tool sends.
using ControlSender = std::function<awaitable<ControlOutcome>(ControlRequest)>;

// `arguments` is the params member as sent (nothing when absent).
awaitable<ToolOutcome> call_mcp_tool(std::string name, const json::value* arguments,
                                     const ControlSender& send);

}  // namespace vq::mcp_stdio
