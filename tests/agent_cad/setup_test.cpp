// The agent's CAD interface as the application's setup step manages it.
#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "cad/cad_fixture.hpp"
#include "support/free_ports.hpp"
#include "ipc/agent/commands.hpp"
#include "ipc/agent/run/intake.hpp"
#include "support/memory_credential_store.hpp"

namespace vq::agent {
namespace {

struct NoAutostart : platform::Autostart {
  bool is_enabled() override { return false; }
  void enable() override {}
  void disable() override {}
};

TEST(AgentInTheApp, RunCommandsReachTheBridgeOfTheSetupStep) {
  test::TempEnv env;
  test::AppFixture f;
  SetupOptions o;
  o.autostart = std::make_shared<NoAutostart>();
  o.credential_store = std::make_shared<test::MemoryCredentialStore>();
  // The setup step starts the bridge's listeners: a free port block, never the studio's.
  o.cad = cad::CadBridgeOptions{test::short_cad_timings(), test::free_cad_port_base()};
  ASSERT_EQ(setup_app(f.app(), o), std::nullopt);
  auto bridge = f.app()->try_state<cad::CadBridge>();
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(f.app()->try_state<AgentCadAccess>());

  json::object in{{"taskId", "task-1"}, {"text", "레이어 목록 알려줘"}, {"platform", "autocad"}};
  auto r = f.invoke(command_table(), "software_agent_run", {{"input", in}});
  EXPECT_EQ(r.error, "CAD 연결을 확인하지 못했습니다: autocad plugin is not connected");

  // A connected plug-in is asked for its tools under the run's bridge.
  {
    auto plugin = test::SimCadPlugin::connect_memory(f.app(), bridge, cad::CadPlatform::autocad);
    ASSERT_TRUE(plugin->wait_authenticated());
    plugin->script_tool("get-capabilities", test::CadToolScript{}.with_result(json::object{{"success", true}}));
    r = f.invoke(command_table(), "software_agent_run", {{"input", in}});
    EXPECT_EQ(r.error, std::string(kNoCuratedTools));
    EXPECT_TRUE(plugin->wait_message("cad:execute-tool"));
  }
  handle_exit(f.app());  // also waits for the bridge's start
  EXPECT_TRUE(test::wait_cad_memory_links_idle(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace vq::agent
