// Runs the desktop's control API on the real CAD bridge with a simulated
// Revit plug-in and a signed-in user, then runs the Node MCP SDK client
// against `velqor-studio --mcp-stdio`; afterwards checks what reached the plug-in.
// Usage: mcp_sdk_host <node> <client.mjs> <velqor-studio>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "support/child_process.hpp"
#include "support/control_api_host.hpp"

using namespace vq;

namespace {

using Script = test::CadToolScript;

// What the client's calls must have carried to the plug-in.
bool plugin_saw_the_calls(const test::SimCadPlugin& plugin) {
  bool capabilities = false;
  for (auto& m : plugin.messages("cad:execute-tool")) {
    auto& p = m.at("payload").as_object();
    if (p.at("toolName") == "get-capabilities" && p.at("parameters") == json::value(json::object{{"detail", 1}}))
      capabilities = true;
  }
  bool data = false;
  for (auto& m : plugin.messages("cad:request-data"))
    if (m.at("payload").at("scope") == "selection") data = true;
  if (!capabilities) std::cerr << "mcp_sdk_host: the plug-in never got get-capabilities with its parameters\n";
  if (!data) std::cerr << "mcp_sdk_host: the plug-in never got the selection request\n";
  return capabilities && data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: mcp_sdk_host <node> <client.mjs> <velqor-studio>\n";
    return 2;
  }
  test::TempEnv env;
  test::BridgeControlHost host(env);
  auto plugin = host.authed_plugin(cad::CadPlatform::revit);
  if (!plugin) {
    std::cerr << "mcp_sdk_host: the simulated plug-in did not authenticate\n";
    return 1;
  }
  plugin->script_tool("get-capabilities",
                      Script{}.with_result(json::object{{"success", true}, {"result", json::object{{"v", 2}}}}));
  plugin->script_data(test::CadDataScript::answer(json::array{"L1", "L2"}));
  // Dropped while the tool runs: the outcome is unknown.
  plugin->script_tool("move-elements", Script::of(Script::Kind::disconnect));

  auto descriptor = env.studio_dir() / "mcp-control.json";
  auto r = test::run_child({argv[1], argv[2], argv[3], descriptor.string()}, "");
  std::cout << r.out;
  std::cerr << r.err;
  int code = r.exit_code;
  if (code == 0 && !plugin_saw_the_calls(*plugin)) code = 1;
  return code;
}
