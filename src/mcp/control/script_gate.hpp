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

#include "cad/platform.hpp"
#include "util/json.hpp"

namespace vq::mcp_control {

class McpScriptGate {
 public:
  // Reads VELQOR_MCP_ALLOW_SCRIPTS and mcp-settings.json; never fails.
  static std::shared_ptr<McpScriptGate> load();

  // By the platform's index in the fixed order.
  bool enabled(std::size_t platform) const { return flags_[platform].load(); }
  void set(std::size_t platform, bool on) { flags_[platform].store(on); }
  bool enabled(cad::CadPlatform p) const { return enabled(cad::cad_platform_index(p)); }
  void set(cad::CadPlatform p, bool on) { set(cad::cad_platform_index(p), on); }
  bool any() const;

 private:
  McpScriptGate();
  std::array<std::atomic<bool>, cad::kCadPlatformCount> flags_;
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
