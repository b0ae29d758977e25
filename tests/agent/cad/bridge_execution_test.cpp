// Agent tool calls through the real bridge to a simulated plug-in: what the
// plug-in receives, and how its answers, failures and silences reach the model.
#include <gtest/gtest.h>

#include "cad/cad_fixture.hpp"
#include "agent/bridge_cad_access.hpp"
#include "agent/run/execution.hpp"
#include "platform/user_temp.hpp"
#include "util/fs.hpp"

namespace vq::agent {
namespace {

using Kind = ToolCallOutcome::Kind;
using Script = test::CadToolScript;

// A catalog time-out lasts its seconds here, so that no stall of a loaded
// machine times out a plug-in that answers; the cases that wait one out have
// a "second" of 20 ms (BridgeExecutionTimeOuts).
cad::CadTimings ample_cad_timings() { return test::cad_test_timings(); }
cad::CadTimings short_tool_timings() {
  auto t = test::cad_test_timings();
  t.tool_second = std::chrono::milliseconds(20);
  t.cancel_grace = std::chrono::milliseconds(300);
  return t;
}

class BridgeExecution : public ::testing::Test {
 protected:
  explicit BridgeExecution(cad::CadTimings timings = ample_cad_timings()) : cad(timings) {
    json::array announced;
    for (auto& row : select_curated_tool_catalog("autocad")) announced.push_back(json::object{{"name", row.name}});
    tools = build_agent_tool_list(select_curated_tool_catalog("autocad"), "스크립트", announced);
    for (auto& t : tools) offered.push_back(&t);
  }

  ToolCallOutcome call(std::string name, std::string_view args) {
    guard = AgentLoopGuard{};
    ToolCallContext ctx{*registry, *access, steps, "autocad", std::nullopt, tools, offered, guard, usage, state};
    return cad.app.run(execute_agent_tool_call(ctx, AgentToolCall{"c", std::move(name), json::parse(args)}));
  }
  // The "cad:execute-tool" payloads the plug-in received.
  std::vector<json::object> executed(const test::SimCadPlugin& p) {
    std::vector<json::object> out;
    for (auto& m : p.messages("cad:execute-tool")) out.push_back(m.at("payload").as_object());
    return out;
  }

  test::CadFixture cad;
  std::shared_ptr<AgentCadAccess> access = make_bridge_cad_access(cad.bridge);
  std::shared_ptr<AgentRunRegistry> registry = std::make_shared<AgentRunRegistry>(cad.app.runtime().executor());
  AgentStepReporter steps{cad.app.app(), "t1"};
  std::vector<AgentToolSpec> tools;
  std::vector<const AgentToolSpec*> offered;
  AgentLoopGuard guard;
  AgentRunUsage usage;
  AgentVerificationState state;
};

TEST_F(BridgeExecution, AnswersAndFailuresReachTheModelUnderNumberedRequestIds) {
  auto plugin = cad.authed();
  struct Case {
    const char* what;
    std::string tool, args;
    Script script;
    std::string expected;  // the tool message, exactly
  };
  const Case cases[] = {
      {"result", "query-layers", "{}",
       Script{}.with_result(json::object{{"success", true}, {"layers", json::array{json::object{{"name", "A-WALL"}}}}}),
       R"({"requestId":"t1-t0","toolName":"query-layers","success":true,"layers":[{"name":"A-WALL"}]})"},
      {"plug-in error message", "query-blocks", "{}", Script::of(Script::Kind::error).with_error("block table locked"),
       R"({"error":"block table locked"})"},
      {"success false", "get-grids", "{}",
       Script{}.with_result(json::object{{"success", false}, {"message", "  no grids  "}}), R"({"error":"no grids"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plugin->script_tool(c.tool, c.script);
    auto out = call(c.tool, c.args);
    EXPECT_EQ(out.kind, Kind::tool_result);
    EXPECT_EQ(json::write(out.content), c.expected);
  }
  // A refused call sends nothing and takes no number.
  EXPECT_EQ(call("select-objects", R"({"ids":[]})").kind, Kind::tool_result);
  plugin->script_tool("query-layers", Script{});
  call("query-layers", R"({"names":["A"]})");

  auto sent = executed(*plugin);
  ASSERT_EQ(sent.size(), 4u);
  const char* ids[] = {"t1-t0", "t1-t1", "t1-t2", "t1-t3"};
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].at("requestId").as_string(), ids[i]);
  EXPECT_EQ(json::write(sent[3].at("parameters")), R"({"names":["A"]})");
  EXPECT_EQ(sent[1].at("toolName").as_string(), "query-blocks");
  EXPECT_EQ(usage.tool_calls, 4u);
  EXPECT_EQ(state.verification_failures, 2u);
  EXPECT_TRUE(plugin->messages("cad:cancel-tool").empty());
  // Nothing stays recorded as the task's active request.
  EXPECT_FALSE(cad.app.run(registry->lookup_active_cad_request("t1")));
}

// The cases that wait a catalog time-out out: 20 ms a "second".
class BridgeExecutionTimeOuts : public BridgeExecution {
 protected:
  BridgeExecutionTimeOuts() : BridgeExecution(short_tool_timings()) {}
};

// A started tool is waited for past its time-out, never withdrawn. Its answer
// comes at 1.5 times the time-out; the grace after a start is ample.
TEST_F(BridgeExecutionTimeOuts, StartedToolIsWaitedForPastItsTimeOut) {
  auto plugin = cad.authed();
  plugin->script_tool("get-current-view", Script::of(Script::Kind::start_then_answer, std::chrono::milliseconds(900))
                                              .with_result(json::object{{"success", true}, {"viewName", "Top"}}));
  auto out = call("get-current-view", "{}");
  EXPECT_EQ(out.kind, Kind::tool_result);
  EXPECT_EQ(json::write(out.content),
            R"({"requestId":"t1-t0","toolName":"get-current-view","success":true,"viewName":"Top"})");
  EXPECT_TRUE(plugin->messages("cad:cancel-tool").empty());
}

TEST_F(BridgeExecutionTimeOuts, SilentToolIsWithdrawnAfterTheCatalogTimeOutAndEndsTheRun) {
  auto plugin = cad.authed();
  plugin->script_tool("get-current-view", Script::of(Script::Kind::never));
  const auto started = std::chrono::steady_clock::now();
  auto out = call("get-current-view", "{}");
  // The catalog's 30 s (600 ms here) pass before the withdrawal; the cancel
  // went out before the call's answer, and reaches the plug-in.
  auto cancel = plugin->wait_message("cad:cancel-tool", 1, std::chrono::seconds(30));
  ASSERT_TRUE(cancel);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
  EXPECT_EQ(cancel->at("payload").at("requestId").as_string(), "t1-t0");
  ASSERT_EQ(out.kind, Kind::outcome_unknown);
  const auto& o = out.content.as_object();
  EXPECT_EQ(o.at("code").as_string(), "OUTCOME_UNKNOWN");
  EXPECT_FALSE(o.at("retryable").as_bool());
  EXPECT_EQ(o.at("error").as_string(),
            "OUTCOME_UNKNOWN: autocad tool did not acknowledge cancellation after the 30s timeout; it may still start "
            "or commit, so do not retry automatically");
  EXPECT_EQ(usage.tool_calls, 1u);
}

TEST_F(BridgeExecution, BridgeFailuresBeforeAndDuringTheCall) {
  // No plug-in: the bridge's own text, and the run goes on.
  auto out = call("query-layers", "{}");
  EXPECT_EQ(out.kind, Kind::tool_result);
  EXPECT_EQ(json::write(out.content), R"({"error":"autocad plugin is not connected"})");

  // A plug-in that drops the connection mid-call: the change may have happened.
  auto plugin = cad.authed();
  plugin->script_tool("query-layers", Script::of(Script::Kind::disconnect));
  out = call("query-layers", R"({"x":1})");
  ASSERT_EQ(out.kind, Kind::outcome_unknown);
  EXPECT_TRUE(out.content.at("error").as_string().starts_with("OUTCOME_UNKNOWN: autocad plugin disconnected"));
  EXPECT_EQ(executed(*plugin).at(0).at("requestId").as_string(), "t1-t1");
}

TEST_F(BridgeExecution, PendingScriptResultIsReadFromItsFile) {
  auto plugin = cad.authed();
  auto file = platform::ensure_user_temp_dir() / "velqor_agent1.result";
  fs::atomic_write(file, "SUCCESS\nentities_created=2\nhandle 2A\n");
  plugin->script_tool("execute-script", Script{}.with_result(json::object{
                                            {"success", true}, {"pending", true}, {"resultPath", file.string()}}));
  auto out = call("execute-script",
                  R"j({"language":"autolisp","code":"(princ)","justification":"기존 도구로 해치를 만들 수 없다"})j");
  ASSERT_EQ(out.kind, Kind::tool_result);
  EXPECT_EQ(json::write(out.content.at("createdCount")), "2");
  EXPECT_EQ(out.content.at("pending").as_bool(), false);
  EXPECT_FALSE(std::filesystem::exists(file));

  // A script the bridge's check refuses never reaches the plug-in.
  out = call("execute-script", R"j({"language":"python","code":"print(1)","justification":"테스트"})j");
  EXPECT_TRUE(out.content.at("error").is_string());
  EXPECT_EQ(executed(*plugin).size(), 1u);
}

}  // namespace
}  // namespace vq::agent
