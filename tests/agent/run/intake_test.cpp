/*
 * Runs intake against a fake CAD executor and a fixed bridge status, then checks what it leaves
 * behind: the tools and CAD context on the run, the step events, and the message returned on
 * failure. In the fixture tests that call `intake()`, the plug-in's answer is queued on `cad`
 * first, because discovery consumes it during the call. An empty optional means success, and a
 * string is the failure text. The tool-list search, the context builder and the opening message
 * are also called directly, without a run.
 */
#include <gtest/gtest.h>

#include "agent/run/agent_steps.hpp"
#include "agent/run/intake.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_cad_executor.hpp"
#include "support/temp_env.hpp"

namespace vq::agent {
namespace {

// Client b has a numeric viewName and no cadVersion, and rhino's `connected` is a string. The
// tests rely on these odd values: the first two come out as null, and "yes" does not count as
// connected.
json::object bridge_status() {
  json::object a{{"clientId", "a"}, {"documentName", "A.dwg"}, {"viewName", "Model"}, {"cadVersion", "2024"}};
  json::object b{{"clientId", "b"}, {"documentName", "B.dwg"}, {"viewName", 3}};
  json::object autocad{{"connected", true}, {"connection", a}, {"connections", json::array{a, b}}};
  return json::object{{"autocad", autocad}, {"rhino", json::object{{"connected", "yes"}}}};
}

struct Intake : ::testing::Test {
  test::TempEnv env;
  test::AppFixture f;
  test::FakeCadExecutor cad;
  IntakePorts ports{cad, []() -> awaitable<json::object> { co_return bridge_status(); }};
  // `make_run()` reads `f`, so `f` has to stay declared above this member.
  AgentRunContext run = make_run();
  SoftwareAgentRunInput input{"t1", "레이어 목록 보여줘", "autocad", std::nullopt, std::nullopt, std::nullopt};

  AgentRunContext make_run() {
    AgentRunContext r;
    r.steps = AgentStepReporter{f.app(), "t1", 0};
    r.platform = "autocad";
    return r;
  }
  std::optional<std::string> intake() { return f.run(run_intake(run, input, ports)); }
  std::vector<std::string> steps() { return test::agent_steps(f); }
};

TEST_F(Intake, DiscoversTheCatalogToolsThePluginOffers) {
  json::object tool{{"name", "query-layers"}};
  // The inner `tools` array is empty, so discovery has to go on to the outer one to find
  // query-layers.
  cad.push_result(json::object{{"result", json::object{{"tools", json::array{}}}}, {"tools", json::array{tool}}});
  input.client_id = "b";
  EXPECT_EQ(intake(), std::nullopt);
  ASSERT_EQ(cad.sent.size(), 1u);
  EXPECT_EQ(cad.sent[0].tool, "get-capabilities");
  EXPECT_EQ(cad.sent[0].timeout_seconds, 60u);
  EXPECT_EQ(json::write(cad.sent[0].params), "{}");
  EXPECT_EQ(cad.sent[0].client_id, "b");
  ASSERT_EQ(run.tools.size(), 1u);
  EXPECT_EQ(run.tools[0].name, "query-layers");
  // The context shows the plug-in the run named, not the bridge's first pick.
  EXPECT_EQ(json::write(run.cad_context),
            R"({"platform":"autocad","connected":true,"documentName":"B.dwg","viewName":null,"cadVersion":null})");
  EXPECT_EQ(run.locale, "ko");
  EXPECT_EQ(steps(), (std::vector<std::string>{"intake/started", "intake/succeeded", "discover/started",
                                                "discover/succeeded"}));
  auto last = f.events().back().payload;
  EXPECT_EQ(json::write(last.at("data")), R"({"toolCount":1,"layerCount":null})");
}

TEST_F(Intake, DiscoveryFailures) {
  cad.push_error("autocad plugin is not connected");
  EXPECT_EQ(intake(), "CAD 연결을 확인하지 못했습니다: autocad plugin is not connected");
  auto failed = f.events().back().payload;
  EXPECT_EQ(failed.at("tool").as_string(), "get-capabilities");

  // The plug-in answers, but its one tool is not in the catalog, so nothing is left to offer and
  // intake fails with the fixed text.
  cad.push_result(json::object{{"tools", json::array{json::object{{"name", "not-in-catalog"}}}}});
  EXPECT_EQ(intake(), std::string(kNoCuratedTools));
  EXPECT_EQ(json::write(f.events().back().payload.at("data")), R"({"message":"no curated tools"})");
}

TEST(PluginTools, FirstNonEmptyArrayWins) {
  // Order matters as well as emptiness: in the first case `operations` (1 entry) beats `tools` (2
  // entries), while in the third the empty inner list is passed over for the outer 3.
  struct Case {
    const char* answer;
    std::size_t count;
  } cases[] = {
      {R"({"result":{"operations":[1],"tools":[1,2]}})", 1},
      {R"({"result":{"tools":[],"capabilities":{"tools":[1,2]}}})", 2},
      {R"({"result":{"tools":[]},"tools":[1,2,3]})", 3},
      {R"({"result":[1,2,3,4]})", 4},
      {R"({"result":{"tools":{}}})", 0},
      {R"([1,2])", 0},
  };
  for (auto& c : cases) EXPECT_EQ(find_plugin_tools(json::parse(c.answer)).size(), c.count) << c.answer;
}

TEST(CadContext, WithoutEntryOrNamedClient) {
  EXPECT_EQ(json::write(build_cad_context("rhino", std::nullopt, bridge_status())),
            R"({"platform":"rhino","connected":false,"documentName":null,"viewName":null,"cadVersion":null})");
  EXPECT_EQ(json::write(build_cad_context("autocad", std::nullopt, bridge_status()).at("documentName")), R"("A.dwg")");
  // An unknown client id gives null rather than falling back to A.dwg.
  EXPECT_TRUE(build_cad_context("autocad", "zz", bridge_status()).at("documentName").is_null());
}

TEST_F(Intake, OpeningMessageSections) {
  input.text = "  레이어 목록  ";
  run.cad_context = build_cad_context("autocad", std::nullopt, json::object{});
  auto m = build_opening_message(run, input);
  auto content = std::string(m.at("content").as_string());
  EXPECT_TRUE(content.starts_with("## CAD 컨텍스트\n{\n  \"platform\": \"autocad\",")) << content;
  EXPECT_TRUE(content.ends_with("\n\n## 캔버스 상태\n(없음)\n\n## 사용자 요청\n레이어 목록")) << content;
}

}  // namespace
}  // namespace vq::agent
