// Agent runs from the IPC command to a simulated plug-in through the real
// bridge, with the fake back end playing the model.
#include <gtest/gtest.h>

#include <future>

#include "api/chat.hpp"
#include "api/client.hpp"
#include "studio/setup.hpp"
#include "auth/service.hpp"
#include "cad/cad_fixture.hpp"
#include "agent/bridge_cad_access.hpp"
#include "support/fake_backend.hpp"
#include "support/memory_credential_store.hpp"
#include "support/model_answers.hpp"

namespace vq::agent {
namespace {

using test::FakeResponse;
using test::tool_call_answer;
using Script = test::CadToolScript;

// Drives whole agent runs: a test scripts the plug-in's tool answers and queues the model's
// replies, starts software_agent_run, then checks the outcome, the chat requests sent and the
// tools the plug-in was asked to run. A run ends normally when the model calls respond, which this
// helper builds. Each chat request shows what the previous model answer led to, so most checks
// look at its last message. Scripts and answers must be in place before the run starts, since the
// run call blocks until the run is over. Tests that cancel therefore start the run on a second
// thread.
json::value respond_answer(std::string id, std::string reply) {
  return tool_call_answer(std::move(id), "respond", json::object{{"reply", reply}});
}

struct AgentEndToEnd : ::testing::Test {
  test::CadFixture cad;
  test::FakeBackend backend;
  // Needs the fake back end's address, so backend is declared above it; auth below in turn needs
  // api.
  std::shared_ptr<api::ApiClient> api = api::make_api_client(backend.base_url());
  std::shared_ptr<auth::AuthService> auth = std::make_shared<auth::AuthService>(
      cad.app.runtime().executor(), api, "com.velqor.studio", std::make_shared<test::MemoryCredentialStore>());
  std::unique_ptr<test::SimCadPlugin> plugin;

  AgentEndToEnd() {
    auto app = cad.app.app();
    app->manage(api);
    app->manage(auth);
    app->manage(std::make_shared<AgentRunRegistry>(cad.app.runtime().executor()));
    app->manage(make_bridge_cad_access(cad.bridge));
    backend.route("POST", "/analytics/events/batch", FakeResponse::empty(204));
    // Stores a session so that runs started through the command have an access token to call the
    // model with.
    auto err = cad.app.run(auth->save_auth_session(auth::TokensDto{"acc-1", "ref-1", 3600}, std::nullopt, false));
    EXPECT_FALSE(err);
    plugin = cad.authed();
    json::array tools;
    for (const char* n : {"query-layers", "delete-layer", "set-layer-visibility"})
      tools.push_back(json::object{{"name", n}});
    // Runs ask the plug-in for its capabilities before other tools, so this answer sets which
    // tools it claims to have. A test that needs other tools scripts get-capabilities again.
    plugin->script_tool("get-capabilities",
                        Script{}.with_result(json::object{{"success", true}, {"result", json::object{{"tools", tools}}}}));
  }
  ~AgentEndToEnd() override { plugin.reset(); }

  // Queues one answer for each model call, in order, so the length of the list is the number of
  // model calls the test expects to be answered.
  void model(std::vector<json::value> answers) {
    std::vector<FakeResponse> rs;
    for (auto& a : answers) rs.push_back(FakeResponse::json(200, a));
    backend.queue("POST", "/ai-proxy/chat", std::move(rs));
  }
  // Blocks the calling thread until the run has ended, in whatever way.
  Outcome run(std::string task, std::string text) {
    json::object in{{"taskId", task}, {"text", text}, {"platform", "autocad"}};
    return cad.app.invoke(command_table(), "software_agent_run", {{"input", in}});
  }
  // Element i is the body of the i-th model call since the requests were last cleared, so the
  // effect of answer i shows in element i + 1.
  std::vector<json::value> chat_bodies() {
    std::vector<json::value> out;
    for (auto& r : backend.requests("POST", "/ai-proxy/chat")) out.push_back(r.json());
    return out;
  }
  // The tool names the plug-in was asked to run, in order.
  std::vector<std::string> executed() {
    std::vector<std::string> out;
    for (auto& m : plugin->messages("cad:execute-tool"))
      out.push_back(std::string(m.at("payload").at("toolName").as_string()));
    return out;
  }
  // Returns serialized JSON, so comparing it with a literal also fixes the order of the keys.
  static std::string last_message(const json::value& body) {
    return json::write(body.at("messages").as_array().back());
  }
};

TEST_F(AgentEndToEnd, ListsLayersAndResponds) {
  plugin->script_tool("query-layers", Script{}.with_result(test::listing_result(
                                          json::array{json::object{{"name", "A-WALL"}, {"visible", true}}})));
  model({tool_call_answer("c1", "query-layers", {}), respond_answer("c2", "A-WALL 레이어 하나가 있습니다.")});
  auto r = run("task-1", "레이어 목록 알려줘");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("reply").as_string(), "A-WALL 레이어 하나가 있습니다.");
  EXPECT_FALSE(r.value.at("cancelled").as_bool());
  // Neither the capabilities query nor respond counts as a tool call: two model calls and two
  // plug-in executions still give toolCalls 1.
  EXPECT_EQ(json::write(r.value.at("usage")), R"({"modelCalls":2,"toolCalls":1,"iterations":2,"creditsCharged":10})");
  EXPECT_EQ(executed(), (std::vector<std::string>{"get-capabilities", "query-layers"}));
  // Index 0 is get-capabilities. The first real tool gets the task id plus "-t0", so the
  // capabilities query takes no number.
  EXPECT_EQ(plugin->messages("cad:execute-tool").at(1).at("payload").at("requestId").as_string(), "task-1-t0");
  // The plug-in's answer went back to the model as the tool message.
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(last_message(bodies[1]).find("A-WALL"), std::string::npos);
  EXPECT_NE(last_message(bodies[1]).find(R"("tool_call_id":"c1")"), std::string::npos);
  // The run's steps reached the user interface.
  bool act_succeeded = false;
  for (auto& e : cad.events("software-agent:step"))
    if (e.at("tool") == json::value("query-layers") && e.at("status") == json::value("succeeded")) act_succeeded = true;
  EXPECT_TRUE(act_succeeded);
}

// A destructive call is not sent at first; the model gets an error telling it to ask the user. A
// later run whose request carries the confirmation sends the same call.
TEST_F(AgentEndToEnd, DeleteIsHeldThenRunsOnceConfirmed) {
  plugin->script_tool("delete-layer", Script{}.with_result(json::object{{"success", true}, {"deleted", "A-OLD"}}));
  model({tool_call_answer("c1", "delete-layer", {{"layerName", "A-OLD"}}),
         respond_answer("c2", "A-OLD 레이어를 삭제할까요? '확인'이라고 답해 주세요.")});
  auto first = run("task-1", "A-OLD 레이어 삭제해줘");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value.at("notice"), json::value("confirmRequired"));
  // Only the capabilities query went out, so nothing was deleted while the confirmation was open.
  EXPECT_EQ(executed(), (std::vector<std::string>{"get-capabilities"}));
  EXPECT_EQ(last_message(chat_bodies().at(1)),
            R"({"role":"tool","tool_call_id":"c1","content":"{\"error\":\"파괴적 작업은 사용자 확인이 필요하다. respond 도구로 대상과 개수를 요약하고 사용자에게 '확인'이라고 답해 달라고 요청하라.\"}"})");

  model({tool_call_answer("c1", "delete-layer", {{"layerName", "A-OLD"}}), respond_answer("c2", "삭제했습니다.")});
  // This input differs from the first only in its task id and the leading "확인"; no history or
  // canvas context is passed along.
  auto second = run("task-2", "확인, A-OLD 레이어 삭제해줘");
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_TRUE(second.value.at("notice").is_null());
  EXPECT_EQ(second.value.at("reply").as_string(), "삭제했습니다.");
  // The list covers both runs: each asked for the capabilities, and the delete went out once, in
  // the second.
  EXPECT_EQ(executed(), (std::vector<std::string>{"get-capabilities", "get-capabilities", "delete-layer"}));
  auto del = plugin->messages("cad:execute-tool").back().at("payload");
  EXPECT_EQ(del.at("requestId").as_string(), "task-2-t0");
  EXPECT_EQ(json::write(del.at("parameters")), R"({"layerName":"A-OLD"})");
}

TEST_F(AgentEndToEnd, CancelDuringACadWaitWithdrawsTheTool) {
  // The plug-in answers late (as after a withdrawal); the run must not go on.
  plugin->script_tool("query-layers", Script::of(Script::Kind::delay, std::chrono::milliseconds(1500))
                                          .with_result(test::listing_result(json::array{})));
  model({tool_call_answer("c1", "query-layers", {})});
  // The run blocks while it waits for the plug-in, so it gets its own thread and this one is free
  // to cancel it.
  auto running = std::async(std::launch::async, [this] { return run("task-1", "레이어 목록 알려줘"); });
  // Message 1 is get-capabilities and message 2 is query-layers. Cancelling after the first would
  // hit the run before it waits for the tool this test is about.
  ASSERT_TRUE(plugin->wait_message("cad:execute-tool", 2));
  auto cancelled = cad.app.invoke(command_table(), "software_agent_cancel", {{"taskId", "task-1"}});
  EXPECT_TRUE(cancelled.ok) << cancelled.error;
  auto withdrawal = plugin->wait_message("cad:cancel-tool");
  ASSERT_TRUE(withdrawal);
  EXPECT_EQ(withdrawal->at("payload").at("requestId").as_string(), "task-1-t0");
  auto r = running.get();
  // A cancelled run is a successful outcome with "cancelled" set, not an error.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.at("cancelled").as_bool());
  // No second model call: the late tool answer must not be fed back to the model.
  EXPECT_EQ(backend.count("POST", "/ai-proxy/chat"), 1u);
  EXPECT_EQ(executed().size(), 2u);
}

TEST_F(AgentEndToEnd, CancelAfterThePluginStartedTheToolLeavesTheRunRunning) {
  // The plug-in reports the start at once but answers 1.5 s later, which leaves time to cancel in
  // between.
  plugin->script_tool("query-layers", Script::of(Script::Kind::start_then_answer, std::chrono::milliseconds(1500))
                                          .with_result(test::listing_result(json::array{})));
  model({tool_call_answer("c1", "query-layers", {}), respond_answer("c2", "레이어가 없습니다.")});
  auto running = std::async(std::launch::async, [this] { return run("task-1", "레이어 목록 알려줘"); });
  ASSERT_TRUE(plugin->wait_message("cad:execute-tool", 2));
  // Cancel only once the bridge has taken in the start report.
  auto hub = cad.bridge->hub(cad::CadPlatform::autocad);
  // Seeing the execute message is not enough, because the start report travels back separately. A
  // cancel that overtook it would find the tool not yet started and withdraw it, as in the test
  // before.
  ASSERT_TRUE(cad.eventually([&] {
    // The lock is held until co_return, so the entry is looked up and read in one go. The lambda's
    // captures live in the closure, not in the coroutine, so the coroutine has to finish within
    // this statement, which the blocking run call ensures.
    return cad.app.run([&]() -> awaitable<bool> {
      auto guard = co_await hub->lock.lock();
      auto it = hub->pending_tools.find("task-1-t0");
      co_return it != hub->pending_tools.end() && it->second.started;
    }());
  }));
  auto cancelled = cad.app.invoke(command_table(), "software_agent_cancel", {{"taskId", "task-1"}});
  // The cancel itself fails here, and the checks below show that the run went on as if it had not
  // been asked for.
  EXPECT_EQ(cancelled.error, "TOOL_ALREADY_RUNNING: CAD 작업이 이미 시작되어 안전하게 취소할 수 없습니다");
  // The tool runs on and the model sees its result before it answers.
  auto r = running.get();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.value.at("cancelled").as_bool());
  EXPECT_EQ(r.value.at("reply").as_string(), "레이어가 없습니다.");
  EXPECT_TRUE(plugin->messages("cad:cancel-tool").empty());
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(last_message(bodies[1]).find(R"("tool_call_id":"c1")"), std::string::npos);
}

TEST_F(AgentEndToEnd, RepeatedCallEndsWithTheForcedRespond) {
  plugin->script_tool("query-layers", Script{}.with_result(test::listing_result(json::array{})));
  // Name and arguments are the same each time, which is what makes the calls count as repeats.
  auto same = tool_call_answer("c", "query-layers", {{"names", json::array{"A"}}});
  // Two of the three equal calls are executed, the third trips the guard, and the fourth answer
  // serves the forced call that follows. That makes the 4 model calls checked at the end.
  model({same, same, same, respond_answer("f1", "레이어를 확인하지 못했습니다.")});
  auto r = run("task-1", "레이어 목록 알려줘");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("notice"), json::value("loopGuard"));
  EXPECT_EQ(r.value.at("reply").as_string(), "레이어를 확인하지 못했습니다.");
  // The third identical call never reached the plug-in.
  EXPECT_EQ(executed(), (std::vector<std::string>{"get-capabilities", "query-layers", "query-layers"}));
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  const auto& forced = bodies[3];
  // The forced call requires a tool call and offers a single tool, so the model can neither answer
  // in plain text nor go on querying.
  EXPECT_EQ(forced.at("toolChoice"), json::value("required"));
  ASSERT_EQ(forced.at("tools").as_array().size(), 1u);
  EXPECT_EQ(last_message(forced),
            R"({"role":"tool","tool_call_id":"c","content":"{\"error\":\"같은 도구 호출이 반복되어 중단했습니다. respond로 결론을 내리세요.\"}"})");
  EXPECT_EQ(json::write(r.value.at("usage").at("modelCalls")), "4");
}

// Each kind of owed work holds back a `respond` (with its reason) and a plain
// answer (with a follow-up message) until it is done.
TEST_F(AgentEndToEnd, RespondAndPlainAnswersWaitForWhatTheRunOwes) {
  // The fixture's capabilities lack apply-layer-visibility and query-entities, which these cases
  // depend on, so the list is replaced.
  json::array tools;
  for (const char* n : {"query-layers", "apply-layer-visibility", "query-entities"})
    tools.push_back(json::object{{"name", n}});
  plugin->script_tool("get-capabilities",
                      Script{}.with_result(json::object{{"success", true}, {"result", json::object{{"tools", tools}}}}));
  plugin->script_tool("apply-layer-visibility", Script{}.with_result(json::object{{"success", true}}));
  // Partial coverage without candidates: the chairs still have to be looked for before the run may
  // end.
  const char* degraded = R"({"objectEvidence": {"platform": "autocad", "status": "degraded",
      "degradedReason": "tool_unavailable", "coverage": "partial", "targetConcepts": ["chair"], "totalScanned": 0,
      "candidates": []}})";
  // Full coverage with a verified candidate: nothing is left to investigate, but the request to
  // show only the chairs has not been carried out.
  const char* approved = R"({"layers": [{"name": "A-FURN"}], "objectEvidence": {"platform": "autocad",
      "status": "ready", "coverage": "full", "targetConcepts": ["chair"], "totalScanned": 3, "candidates": [
      {"kind": "block", "key": "blk:CH", "name": "CHAIR-01", "concept": "chair", "posterior": 1,
       "decision": "verified", "source": "name", "locator": {"type": "block_name", "blockName": "CHAIR-01"},
       "dynamicBlock": false, "layerNames": ["A-FURN"]}]}})";
  const auto show_wall = tool_call_answer(
      "s1", "apply-layer-visibility", {{"states", json::array{json::object{{"name", "A-WALL"}, {"visible", true}}}}});
  const std::string layer_refusal =
      "레이어 표시 변경 후 query-layers 검증이 필요하다. 실제 visible 상태를 확인한 뒤 respond하라.";
  // The layer case words its follow-up differently from its refusal; the other cases repeat the
  // refusal's text, so they leave follow_up empty.
  const std::string layer_follow_up =
      "레이어 표시 변경의 실제 CAD 상태 검증이 남아 있다. query-layers를 호출해 결과를 확인한 뒤에만 respond하라.";
  struct Case {
    std::string name, request;
    const char* canvas;
    std::vector<json::value> before;       // answers that make the debt
    std::string reason;
    std::string error_part;                // within the refusal's text
    std::optional<std::string> follow_up;  // default: the refusal's text
  } cases[] = {
      {"layer display", "A-WALL 켜줘", nullptr, {show_wall}, "display_verification_required", layer_refusal,
       layer_follow_up},
      {"investigation", "의자만 보여줘", degraded, {}, "object_investigation_required",
       "query-entities를 queryTerms:", std::nullopt},
      {"approved display", "의자만 보여줘", approved, {}, "object_display_required", "CHAIR-01", std::nullopt},
  };
  int serial = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The indexes into bodies count from 0 in each case, so requests of the case before must go
    // first.
    backend.clear_requests();
    auto answers = c.before;
    answers.push_back(respond_answer("r1", "다 했습니다."));
    answers.push_back(test::text_answer("다 했습니다."));
    model(answers);
    // Ends the run once both early answers were turned down. A run that had accepted either one
    // would have finished without reaching this error.
    backend.push("POST", "/ai-proxy/chat", FakeResponse::text(400, "stop"));
    json::object in{{"taskId", "task-" + std::to_string(++serial)}, {"text", c.request}, {"platform", "autocad"}};
    if (c.canvas) in["canvasContext"] = json::parse(c.canvas);
    auto r = cad.app.invoke(command_table(), "software_agent_run", {{"input", in}});
    // Neither answer ended the run: the model was asked again.
    EXPECT_EQ(r.error, "AI 응답 실패 (HTTP 400) - stop");
    auto bodies = chat_bodies();
    const std::size_t n = c.before.size();
    // For the layer case n is 1: body 0 gets show_wall, body 1 gets respond, body 2 gets the plain
    // answer and body 3 gets the 400, which makes 4. The refusal is thus last in body n + 1 and
    // the follow-up last in body n + 2.
    ASSERT_EQ(bodies.size(), n + 3);

    const auto& refused = bodies[n + 1].at("messages").as_array().back();
    EXPECT_EQ(refused.at("tool_call_id").as_string(), "r1");
    auto content = json::parse(refused.at("content").as_string());
    EXPECT_EQ(content.at("reason").as_string(), c.reason);
    const std::string error(content.at("error").as_string());
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;

    const auto& follow_up = bodies[n + 2].at("messages").as_array().back();
    EXPECT_EQ(follow_up.at("role").as_string(), "user");
    // Compares with the text taken from this case's own refusal, so the two messages have to match
    // exactly.
    EXPECT_EQ(follow_up.at("content").as_string(), c.follow_up.value_or(error));
  }

  // Once the layers were read back as asked, the same answer is taken.
  plugin->script_tool("query-layers",
                      Script{}.with_result(json::object{
                          {"success", true},
                          {"items", json::array{json::object{{"name", "A-WALL"}, {"visible", true}}}},
                          {"count", 1}}));
  // The respond r1 comes before the layers are read back and is turned down; the listing then
  // shows A-WALL visible as asked, and r2 is accepted. The reply checked below is therefore r2's.
  model({show_wall, respond_answer("r1", "다 했습니다."), tool_call_answer("q1", "query-layers", {}),
         respond_answer("r2", "A-WALL을 켰습니다.")});
  auto r = run("task-9", "A-WALL 켜줘");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("reply").as_string(), "A-WALL을 켰습니다.");
}

// After 16 CAD executions further tool calls are answered with the budget
// message, unexecuted; `respond` still ends the run.
TEST_F(AgentEndToEnd, ToolBudgetOfSixteenExecutions) {
  plugin->script_tool("query-layers", Script{}.with_result(test::listing_result(json::array{})));
  // Each call asks for another name, such as "a0" or "b2", so that the guard against repeated
  // calls does not stop the run before the budget does.
  auto calls = [](std::string prefix, int count) {
    std::vector<test::ScriptedCall> out;
    for (int i = 0; i < count; ++i)
      out.push_back({prefix + std::to_string(i), "query-layers", {{"names", json::array{prefix + std::to_string(i)}}}});
    return test::tool_calls_answer(out);
  };
  // 15 and 3 make 18 calls for a budget of 16, so the limit falls inside the second answer, after
  // its first call.
  model({calls("a", 15), calls("b", 3), respond_answer("r", "여기까지 확인했습니다.")});
  auto r = run("task-1", "레이어 목록 알려줘");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("reply").as_string(), "여기까지 확인했습니다.");
  EXPECT_TRUE(r.value.at("notice").is_null());
  EXPECT_EQ(json::write(r.value.at("usage")), R"({"modelCalls":3,"toolCalls":16,"iterations":3,"creditsCharged":10})");
  EXPECT_EQ(executed().size(), 17u) << "get-capabilities and 16 tools";
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // b0 was the sixteenth execution; b1 and b2 got the budget message.
  const auto& msgs = bodies[2].at("messages").as_array();
  // The last three messages answer b0, b1 and b2 in that order: a call that was not executed still
  // gets a tool message under its own id.
  ASSERT_GE(msgs.size(), 3u);
  const std::string budget = R"({"error":"도구 호출 예산을 모두 사용했습니다. respond로 결론을 내리세요."})";
  EXPECT_EQ(msgs[msgs.size() - 3].at("tool_call_id").as_string(), "b0");
  EXPECT_NE(msgs[msgs.size() - 3].at("content").as_string(), budget);
  for (std::size_t i : {msgs.size() - 2, msgs.size() - 1}) {
    EXPECT_EQ(msgs[i].at("tool_call_id").as_string(), i == msgs.size() - 2 ? "b1" : "b2");
    EXPECT_EQ(msgs[i].at("content").as_string(), budget);
  }
}

// Calls software_agent_run directly, because the limit on the whole run is set in the services
// struct and not in the command's input.
TEST_F(AgentEndToEnd, BoundWithdrawsTheToolTheRunWaitsFor) {
  plugin->script_tool("query-layers", Script::of(Script::Kind::never));
  model({tool_call_answer("c1", "query-layers", {})});
  AgentRunServices s;
  s.app = cad.app.app();
  // This is the registry the fixture registered with the app, so the cancel command at the end
  // looks for the task where this run recorded it.
  s.registry = cad.app.app()->try_state<AgentRunRegistry>();
  s.cad = cad.app.app()->try_state<AgentCadAccess>();
  s.api = api;
  s.model.access_token = []() -> awaitable<std::string> { co_return "acc-1"; };
  // Goes through the real client to the fake back end, so the queued model answer is used as in
  // the other tests.
  s.model.post_chat = [this](const std::string& token, const json::value& body) -> awaitable<json::value> {
    co_return co_await api::post_ai_chat(*api, token, body);
  };
  // Returns at once, so a pause in the model client would cost the test no time.
  s.model.sleep = [](std::chrono::milliseconds) -> awaitable<void> { co_return; };
  s.analytics_token = []() -> awaitable<std::optional<std::string>> { co_return std::nullopt; };
  // Long enough for the model call and the capabilities to come first on a
  // loaded machine, far short of the tool's own time-out.
  s.bound = std::chrono::seconds(2);
  SoftwareAgentRunInput in{"task-1", "레이어 목록 알려줘", "autocad", std::nullopt, std::nullopt, std::nullopt};

  // The tool's own time-out (60 s, 6 s here) is far away: the bound ends the wait.
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  // Called directly, the run reports failure by throwing, where the command returns an error text.
  try {
    cad.app.run(software_agent_run(s, in));
  } catch (const std::exception& e) {
    error = e.what();
  }
  // 5 s lies between the 2 s bound and the tool's own 6 s, so passing shows which of the two ended
  // the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(error, "OUTCOME_UNKNOWN: autocad CAD 작업(task-1-t0)의 최종 결과를 확인하지 못했습니다. 작업이 아직 반영될 수 "
                   "있으므로 자동으로 다시 실행하지 마십시오");
  // Giving up on the run must also withdraw its tool, or the plug-in could still start work that
  // nobody waits for.
  auto withdrawal = plugin->wait_message("cad:cancel-tool");
  ASSERT_TRUE(withdrawal);
  EXPECT_EQ(withdrawal->at("payload").at("requestId").as_string(), "task-1-t0");
  // The task id is free again.
  EXPECT_EQ(cad.app.invoke(command_table(), "software_agent_cancel", {{"taskId", "task-1"}}).error,
            std::string(kRunNotRunning));
}

}  // namespace
}  // namespace vq::agent
