#pragma once
#include <string>
#include <vector>

namespace vq {

enum class Mode { Desktop, McpStdio };

// `--mcp-stdio` anywhere on the command line (the program path included),
// matched exactly, selects the MCP stdio server.
Mode select_mode(const std::vector<std::string>& args);
bool has_exact_arg(const std::vector<std::string>& args, const char* arg);

}  // namespace vq
