/*
 * Picks the run mode by comparing whole arguments, so `--mcp-stdio=1` still gives the desktop
 * mode.
 */
#include "studio/mode.hpp"

#include <algorithm>

namespace vq {

bool has_exact_arg(const std::vector<std::string>& args, const char* arg) {
  return std::any_of(args.begin(), args.end(), [arg](const std::string& a) { return a == arg; });
}

Mode select_mode(const std::vector<std::string>& args) {
  return has_exact_arg(args, "--mcp-stdio") ? Mode::McpStdio : Mode::Desktop;
}

}  // namespace vq
