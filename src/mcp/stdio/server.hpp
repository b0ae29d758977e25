#pragma once
#include <optional>
#include <string>

#include "runtime/runtime.hpp"

namespace vq::mcp_stdio {

// Serves MCP over standard input and output until input ends. Completes with
// an error text when the server cannot run.
awaitable<std::optional<std::string>> run_mcp_stdio_server();

}  // namespace vq::mcp_stdio
