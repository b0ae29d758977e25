/*
 * Registers the commands through which the app reads and switches the per-platform script flags
 * and lists the MCP clients seen.
 */
#include "mcp/control/commands.hpp"

#include "mcp/control/script_gate.hpp"

namespace vq::mcp_control {

void register_mcp_control_commands(CommandTable& t) {
  t.sync("mcp_scripts_enabled", Owner::machine, [](Call& c) -> json::value {
    auto gate = c.state<McpScriptGate>("gate");
    return script_gate_json(*gate);
  });
  t.sync("mcp_scripts_set", Owner::machine, [](Call& c) -> json::value {
    auto gate = c.state<McpScriptGate>("gate");
    auto platform = c.text("platform");
    bool enabled = c.boolean("enabled");
    auto p = cad::parse_cad_platform_ignore_case(platform);
    if (!p) throw Error("지원하지 않는 CAD 플랫폼입니다: " + platform);
    // Set before saving, because save_script_settings writes the gate's current flags. If the save
    // fails, the command throws but the new value stays in force in memory.
    gate->set(*p, enabled);
    if (auto err = save_script_settings(*gate)) throw Error("스크립트 설정을 저장하지 못했습니다: " + *err);
    return script_gate_json(*gate);
  });
  t.sync("mcp_live_clients", Owner::machine, [](Call& c) -> json::value {
    auto live = c.state<McpLiveClients>("live");
    return live->to_json();
  });
}

}  // namespace vq::mcp_control
