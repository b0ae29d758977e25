#pragma once
// Registration of the MCP stdio server with Claude Code and Codex.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq::mcp_clients {

struct McpLaunchContext {
  std::filesystem::path home;
  std::filesystem::path launcher;
  std::vector<std::filesystem::path> path_dirs;
  std::optional<std::filesystem::path> appdata;
  std::optional<std::filesystem::path> local_appdata;
  std::optional<std::filesystem::path> codex_home;
};

struct McpClientStatus {
  std::string client;
  bool installed = false;
  bool registered = false;
  bool legacy_registration = false;
  std::string config_path;
  std::optional<std::uint64_t> last_seen_ms;
  json::object to_json() const;
};

// Each gives its result or throws vq::Error with the text of the failure.
McpLaunchContext resolve_mcp_launcher();
McpClientStatus inspect_claude_code_registration(const McpLaunchContext& ctx);
McpClientStatus inspect_codex_registration(const McpLaunchContext& ctx);
void register_claude_code(const McpLaunchContext& ctx);
void register_codex(const McpLaunchContext& ctx);
json::object build_mcp_clients_report(const McpLaunchContext& ctx);
void write_config_with_backup(const std::filesystem::path& path, const std::string& bytes);

// Same command after normalising separators, trailing "\" and ASCII case.
bool same_launcher(std::string_view command, std::string_view launcher);

// The body of the blocking task started at every launch.
void auto_register_mcp_clients();


}  // namespace vq::mcp_clients
