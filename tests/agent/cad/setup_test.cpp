// The agent's CAD interface as the application's setup step manages it.
#include <gtest/gtest.h>

#include "studio/setup.hpp"
#include "auth/service.hpp"
#include "cad/cad_fixture.hpp"
#include "agent/commands.hpp"
#include "agent/run/intake.hpp"
#include "support/fake_backend.hpp"
#include "support/model_answers.hpp"
#include "support/setup_options.hpp"

namespace vq::agent {
namespace {

// The same command runs twice, before and after a plug-in connects, and the change of error text
// is the evidence: the run can tell the two apart only by looking at the bridge that setup_app put
// into the app state.
TEST(AgentInTheApp, RunCommandsReachTheBridgeOfTheSetupStep) {
  test::TempEnv env;
  test::AppFixture f;
  ASSERT_EQ(setup_app(f.app(), test::quiet_setup_options(test::cad_test_timings())), std::nullopt);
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
    // The answer reports success but carries no tool list, so the second run gets past the
    // connection check and then stops with kNoCuratedTools.
    plugin->script_tool("get-capabilities", test::CadToolScript{}.with_result(json::object{{"success", true}}));
    r = f.invoke(command_table(), "software_agent_run", {{"input", in}});
    EXPECT_EQ(r.error, std::string(kNoCuratedTools));
    EXPECT_TRUE(plugin->wait_message("cad:execute-tool"));
  }
  handle_exit(f.app());  // also waits for the bridge's start
  // The plug-in object ended with the block above, so its memory link is expected to run down
  // within five seconds.
  EXPECT_TRUE(test::wait_cad_memory_links_idle(std::chrono::seconds(5)));
}

// What the agent panel does with a typed request, against the app as the
// setup step builds it: the plug-in talks over the loopback WebSocket.
TEST(AgentInTheApp, TypedRequestDrivesAPlugInOverTheWebSocket) {
  test::TempEnv env;
  test::FakeBackend backend;
  // Set ahead of setup_app, so whatever the setup step reads from the environment already points
  // at the fake backend.
  env.set("VELQOR_API_URL", backend.base_url());
  backend.route("POST", "/analytics/events/batch", test::FakeResponse::empty(204));
  test::AppFixture f;
  ASSERT_EQ(setup_app(f.app(), test::quiet_setup_options(test::cad_test_timings())), std::nullopt);
  auto auth = f.app()->try_state<auth::AuthService>();
  ASSERT_FALSE(f.run(auth->save_auth_session(auth::TokensDto{"acc-1", "ref-1", 3600}, std::nullopt, false)));
  auto bridge_file = env.studio_dir() / "bridge.json";
  // Polls at most 500 times with 10 ms between, about five seconds. If the file never appears the
  // loop simply ends and the connection steps below report the failure.
  for (int i = 0; i < 500 && !std::filesystem::exists(bridge_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto plugin = test::SimCadPlugin::connect_ws(env.studio_dir(), cad::CadPlatform::autocad);
  ASSERT_TRUE(plugin->wait_authenticated());
  json::object caps{{"success", true},
                    {"result", json::object{{"tools", json::array{json::object{{"name", "query-layers"}}}}}}};
  plugin->script_tool("get-capabilities", test::CadToolScript{}.with_result(caps));
  plugin->script_tool("query-layers", test::CadToolScript{}.with_result(test::listing_result(
                                          json::array{json::object{{"name", "A-WALL"}, {"visible", true}}})));
  auto answer = [](std::string id, std::string name, json::object args) {
    return test::FakeResponse::json(200, test::tool_call_answer(std::move(id), std::move(name), std::move(args)));
  };
  // The answers are queued in order: c1 makes the run call query-layers on the plug-in, c2 ends it
  // with the reply checked below. The name called in c1 has to match the tool listed in caps.
  backend.queue("POST", "/ai-proxy/chat",
                {answer("c1", "query-layers", {}), answer("c2", "respond", {{"reply", "A-WALL 하나입니다."}})});

  json::object in{{"taskId", "3f2b8c1e-0d4a-4b7e-9c2d-5e6f7a8b9c0d"}, {"text", "레이어 목록 알려줘"},
                  {"platform", "autocad"}, {"clientId", nullptr}, {"locale", "ko"}};
  auto r = f.invoke(command_table(), "software_agent_run", {{"input", in}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("reply").as_string(), "A-WALL 하나입니다.");
  auto executed = plugin->messages("cad:execute-tool");
  // Index 0 is the get-capabilities request and index 1 the query-layers call, whose request id is
  // the task id plus -t0. The respond answer adds no message here, because it ends the run instead
  // of reaching the plug-in.
  ASSERT_EQ(executed.size(), 2u);
  EXPECT_EQ(executed[1].at("payload").at("requestId").as_string(), "3f2b8c1e-0d4a-4b7e-9c2d-5e6f7a8b9c0d-t0");
  EXPECT_TRUE(f.wait_for_event("software-agent:step"));

  handle_exit(f.app());
  EXPECT_TRUE(plugin->wait_closed(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace vq::agent
