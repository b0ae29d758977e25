/*
 * Keeps the per-platform script flags and the last time each MCP client was seen. The flags are
 * loaded from mcp-settings.json, may be forced on by an environment variable, and are written back
 * by save_script_settings. The flags are atomics and the client map has a mutex, so both can be
 * used from several threads.
 */
#include "mcp/control/script_gate.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace vq::mcp_control {

McpScriptGate::McpScriptGate() {
  for (auto& f : flags_) f.store(true);
}

bool McpScriptGate::any() const {
  for (auto& f : flags_)
    if (f.load()) return true;
  return false;
}

std::shared_ptr<McpScriptGate> McpScriptGate::load() {
  // Plain new, because make_shared cannot reach the private constructor.
  std::shared_ptr<McpScriptGate> gate(new McpScriptGate());
  auto var = fs::env("VELQOR_MCP_ALLOW_SCRIPTS");
  // Only "on" has an effect, in any case and with spaces around it; another value leaves the
  // file's settings in charge.
  bool override_on = var && text::is_valid_utf8(*var) && text::iequals_ascii(text::trim(*var), "on");

  if (auto dir = fs::studio_data_dir()) {
    if (auto content = fs::read_file(*dir / "mcp-settings.json"); content && text::is_valid_utf8(*content)) {
      if (auto v = json::try_parse(*content); v && v->is_object()) {
        if (auto* allow = json::find(v->as_object(), "allowScripts")) {
          // Two forms are accepted: one bool for all platforms, or an object with a flag for each.
          // A platform missing from the object is on, as is everything when the file cannot be
          // used.
          if (allow->is_bool()) {
            for (auto p : cad::kCadPlatforms) gate->set(p, allow->as_bool());
          } else if (allow->is_object()) {
            for (auto p : cad::kCadPlatforms)
              gate->set(p, json::get_bool(allow->as_object(), cad::cad_platform_name(p)).value_or(true));
          }
        }
      }
    }
  }
  // Applied last so that it wins over the file. A later save writes these forced flags out like
  // the others.
  if (override_on)
    for (auto p : cad::kCadPlatforms) gate->set(p, true);
  return gate;
}

json::object script_gate_json(const McpScriptGate& gate) {
  json::object o;
  for (auto p : cad::kCadPlatforms) o[cad::cad_platform_name(p)] = gate.enabled(p);
  return o;
}

std::optional<std::string> save_script_settings(const McpScriptGate& gate) {
  json::object flags = script_gate_json(gate);
  auto dir = fs::studio_data_dir();
  if (!dir) return std::string("APPDATA not set");
  try {
    fs::ensure_dir(*dir);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  auto text = json::write(json::object{{"schemaVersion", 2}, {"allowScripts", std::move(flags)}});
  try {
    // Mode 0600 keeps the file to its owner.
    fs::atomic_write(*dir / "mcp-settings.json", text, 0600);
  } catch (const fs::WriteError& e) {
    return std::string(std::strerror(e.code()));
  }
  return std::nullopt;
}

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void McpLiveClients::record(const std::string& name) { record_at(name, now_ms()); }

void McpLiveClients::record_at(const std::string& name, std::uint64_t ms) {
  std::lock_guard l(m_);
  // One entry per name: a repeat overwrites the time, even with an earlier one.
  seen_[name] = ms;
}

std::optional<std::uint64_t> McpLiveClients::last_seen(const std::string& name) const {
  std::lock_guard l(m_);
  auto it = seen_.find(name);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

json::object McpLiveClients::to_json() const {
  std::lock_guard l(m_);
  json::object o;
  for (auto& [k, v] : seen_) o[k] = v;
  return o;
}

}  // namespace vq::mcp_control
