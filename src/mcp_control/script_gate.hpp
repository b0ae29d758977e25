#pragma once
// Per-platform permission for MCP clients to run script tools, and the map of
// MCP clients the control API has seen.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vq::mcp_control {

// The CAD platforms in their fixed order.
inline constexpr std::array<std::string_view, 6> kPlatformNames = {"revit",    "rhino", "autocad",
                                                                   "sketchup", "zwcad", "gstarcad"};
// Index of an exact lower-case name, or nothing.
std::optional<std::size_t> platform_index(std::string_view name);
// Index of a name with ASCII case ignored (nothing trimmed), or nothing.
std::optional<std::size_t> platform_index_ignore_case(std::string_view name);

class McpScriptGate {
 public:
  // Reads VELQOR_MCP_ALLOW_SCRIPTS and mcp-settings.json; never fails.
  static std::shared_ptr<McpScriptGate> load();

  bool enabled(std::size_t platform) const { return flags_[platform].load(); }
  void set(std::size_t platform, bool on) { flags_[platform].store(on); }
  bool any() const;

 private:
  McpScriptGate();
  std::array<std::atomic<bool>, 6> flags_;
};

// {"revit": bool, ..., "gstarcad": bool} in platform order.
json::object script_gate_json(const McpScriptGate& gate);

// Saves the six current flags; the error text of a failed save.
std::optional<std::string> save_script_settings(const McpScriptGate& gate);

class McpLiveClients {
 public:
  void record(const std::string& name);
  void record_at(const std::string& name, std::uint64_t ms);
  std::optional<std::uint64_t> last_seen(const std::string& name) const;
  json::object to_json() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::uint64_t> seen_;
};

// Milliseconds since the epoch; 0 before it.
std::uint64_t now_ms();

}  // namespace vq::mcp_control
