#pragma once
// Registration of the MCP stdio server with Claude Code and Codex.
#include <cstdint>
#include <filesystem>
#include <functional>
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

// A client's configuration file as it was read: its bytes (none when it is
// missing) and what tells a later write by that program apart.
struct ConfigFile {
  std::optional<std::string> bytes;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  unsigned mode = 0;
  std::string digest;  // SHA-256 of the bytes
};
ConfigFile read_config_file(const std::filesystem::path& path);
// Backs the file up and replaces it with `bytes`, but only while it still is
// what was read (`read`, or what it holds when this starts): false, and
// nothing replaced, when another program wrote it in between.
bool write_config_with_backup(const std::filesystem::path& path, const std::string& bytes,
                              const ConfigFile* read = nullptr);
// Tests: runs just before the check that a configuration file is unchanged.
void set_config_check_hook(std::function<void(const std::filesystem::path&)> hook);
// Tests: runs just before a configuration file is read.
void set_config_read_hook(std::function<void(const std::filesystem::path&)> hook);

// Same command, trailing "/" aside; letter case counts.
bool same_launcher(std::string_view command, std::string_view launcher);

// The body of the blocking task started at every launch.
void auto_register_mcp_clients();

}  // namespace vq::mcp_clients
