// Runs the desktop's control API with a scripted CAD plug-in and a signed-in
// user, then runs the Node MCP SDK client against `velqor-studio --mcp-stdio`.
// Usage: mcp_sdk_host <node> <client.mjs> <velqor-studio>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "mcp_control/server.hpp"
#include "support/child_process.hpp"
#include "support/temp_env.hpp"

using namespace vq;

namespace {

mcp_control::ControlServices scripted_plugin() {
  mcp_control::ControlServices s;
  s.list_clients = [] {
    return json::value(json::object{{"revit", json::object{{"connected", true}, {"listening", true}}}});
  };
  s.access_token = []() -> awaitable<std::optional<std::string>> { co_return std::string("user-token"); };
  s.request_data = [](std::string platform, std::optional<std::string>, std::string scope)
      -> awaitable<mcp_control::CadResult> {
    co_return json::value(json::object{{"platform", platform}, {"scope", scope}, {"objects", json::array{}}});
  };
  s.execute_tool = [](std::string, std::optional<std::string>, std::string tool, json::object params,
                      std::chrono::seconds) -> awaitable<mcp_control::CadResult> {
    if (tool == "list-levels") co_return json::value(json::array{"L1", "L2"});
    if (tool == "move-elements") co_return std::string("OUTCOME_UNKNOWN: the plug-in did not confirm move-elements");
    co_return json::value(
        json::object{{"success", true}, {"result", json::object{{"tool", tool}, {"parameters", params}}}});
  };
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: mcp_sdk_host <node> <client.mjs> <velqor-studio>\n";
    return 2;
  }
  test::TempEnv env;
  env.set("VELQOR_MCP_CONTROL", std::nullopt);
  Runtime rt(4);
  mcp_control::spawn_control_api_server(rt.executor(), "0.1.39", scripted_plugin(),
                                        mcp_control::McpScriptGate::load(),
                                        std::make_shared<mcp_control::McpLiveClients>());
  auto descriptor = env.studio_dir() / "mcp-control.json";
  for (int i = 0; i < 500 && !std::filesystem::exists(descriptor); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto r = test::run_child({argv[1], argv[2], argv[3], descriptor.string()}, "");
  std::cout << r.out;
  std::cerr << r.err;
  rt.stop();
  return r.exit_code;
}
