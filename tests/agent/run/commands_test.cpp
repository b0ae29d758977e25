/*
 * Runs the agent's run and cancel commands end to end, with a fake back end as the model and a
 * scripted CAD program. A run first asks the CAD program for its tools, then takes model answers
 * from /ai-proxy/chat and sends the tools they call, until the model calls respond or the run is
 * stopped. Scripted CAD results must therefore be queued in that order, with the capabilities
 * first, and sent[1] is the first tool the model asked for. Most tests go through the dispatcher;
 * the time-out tests call software_agent_run directly so that they can set a short bound.
 */
#include <gtest/gtest.h>

#include "api/chat.hpp"
#include "studio/setup.hpp"
#include "auth/service.hpp"
#include "agent/commands.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_agent_cad.hpp"
#include "support/fake_backend.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_env.hpp"
#include "support/model_answers.hpp"

namespace vq::agent {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::tool_call_answer;

// The answer to the discovery call that opens a run. It lists query-layers alone; respond is
// absent because the run handles it itself and does not send it to the CAD program.
json::value capabilities() {
  return json::object{{"result", json::object{{"tools", json::array{json::object{{"name", "query-layers"}}}}}}};
}

// The whole command path: the dispatcher, a signed-in user, the fake back
// end as the model, and a scripted CAD program.
struct RunCommands : ::testing::Test {
  // The order of these members matters, since they are built from top to bottom: api needs the
  // back end's address, and auth and registry need the executor of f. Moving one above what it
  // uses would read a member that is not yet built.
  test::TempEnv env;
  test::AppFixture f;
  test::FakeBackend backend;
  std::shared_ptr<api::ApiClient> api = api::make_api_client(backend.base_url());
  std::shared_ptr<auth::AuthService> auth = std::make_shared<auth::AuthService>(
      f.runtime().executor(), api, "com.velqor.studio", std::make_shared<test::MemoryCredentialStore>());
  std::shared_ptr<AgentRunRegistry> registry = std::make_shared<AgentRunRegistry>(f.runtime().executor());
  std::shared_ptr<test::FakeAgentCad> cad = std::make_shared<test::FakeAgentCad>();

  // The commands find their services through the app, so these are handed over before a test
  // invokes anything. The CAD fake is passed as AgentCadAccess, the interface, rather than under
  // its own type. The analytics route is set for all tests because a signed-in run posts its
  // report there.
  RunCommands() {
    f.app()->manage(api);
    f.app()->manage(auth);
    f.app()->manage(registry);
    f.app()->manage(std::static_pointer_cast<AgentCadAccess>(cad));
    backend.route("POST", "/analytics/events/batch", FakeResponse::empty(204));
  }
  // The access token saved here is the one that later appears as "Bearer acc-1". A failed ASSERT
  // leaves this function but not the test that called it.
  void sign_in() {
    auto err = f.run(auth->save_auth_session(auth::TokensDto{"acc-1", "ref-1", 3600}, std::nullopt, false));
    ASSERT_FALSE(err);
  }
  // The answers are served in order, one for each chat request, so their sequence must follow the
  // run's model calls.
  void script(std::vector<json::value> answers) {
    std::vector<FakeResponse> rs;
    for (auto& a : answers) rs.push_back(FakeResponse::json(200, a));
    backend.queue("POST", "/ai-proxy/chat", std::move(rs));
  }
  static json::object input(std::string task = "task-1", std::string text = "레이어 목록 알려줘",
                            std::string platform = "autocad") {
    return json::object{{"taskId", task}, {"text", text}, {"platform", platform}};
  }
  Outcome run(json::object in = input()) { return f.invoke(command_table(), "software_agent_run", {{"input", in}}); }
  Outcome cancel(std::string task = "task-1") {
    return f.invoke(command_table(), "software_agent_cancel", {{"taskId", task}});
  }
  // The run is cancelled while its query-layers call waits in the CAD
  // program; the cancel's outcome lands in `cancelled`.
  void cancel_while_querying_layers(Outcome& cancelled) {
    // The hook runs inside the CAD call, so the cancel arrives while the run is waiting for that
    // tool. Discovery passes through the same hook and is let go by the name check. The outcome is
    // captured by reference, so the caller's variable must live until the run has ended.
    cad->tools.during_call = [this, &cancelled](const test::FakeCadExecutor::Sent& s) -> awaitable<void> {
      if (s.tool != "query-layers") co_return;
      json::object args{{"taskId", "task-1"}};
      cancelled = co_await invoke(command_table(), f.app(), "software_agent_cancel", args);
    };
  }
  // Waits for the report instead of reading it at once, since it may arrive after the run has
  // returned. Without one the result is null, and the caller's at() then fails the test.
  json::value activity() {
    auto r = backend.wait_for_request("POST", "/analytics/events/batch");
    return r ? r->json().at("events").at(0) : json::value(nullptr);
  }
};

TEST_F(RunCommands, MalformedInputIsRefusedWithTheArgumentTexts) {
  const std::string prefix = "invalid args `input` for command `software_agent_run`: ";
  struct Case {
    json::object in;
    std::string error;
  };
  // Both helpers change a fresh copy of a valid input, so a case has a single fault and its error
  // text can belong to that fault alone.
  auto with = [](std::string key, json::value v) {
    auto in = input();
    in[key] = std::move(v);
    return in;
  };
  auto without = [](std::string key) {
    auto in = input();
    in.erase(key);
    return in;
  };
  const std::vector<Case> cases = {
      {without("taskId"), prefix + "missing field `taskId`"},
      {with("text", 5), prefix + "invalid type: integer `5`, expected a string"},
      {with("text", nullptr), prefix + "invalid type: null, expected a string"},
      {with("clientId", true), prefix + "invalid type: boolean `true`, expected a string"},
  };
  // An optional member of the wrong type is refused as well: clientId may be absent or null, but
  // not true.
  for (auto& c : cases) {
    auto r = run(c.in);
    EXPECT_FALSE(r.ok) << json::write(c.in);
    EXPECT_EQ(r.error, c.error) << json::write(c.in);
  }
  // An absent or null optional member is fine up to the sign-in check.
  auto r = run(with("clientId", nullptr));
  EXPECT_EQ(r.error.find(prefix), std::string::npos) << r.error;
  EXPECT_EQ(backend.count("POST", "/ai-proxy/chat"), 0u);
}

TEST_F(RunCommands, ListsLayersRespondsAndReports) {
  sign_in();
  // Two CAD results for two CAD calls: discovery, then query-layers. The model's second answer is
  // respond, which ends the run without a third.
  cad->tools.push_result(capabilities());
  cad->tools.push_result(json::object{{"layers", json::array{json::object{{"name", "A-WALL"}}}}});
  script({tool_call_answer("c1", "query-layers", {}), tool_call_answer("c2", "respond", {{"reply", "A-WALL 하나입니다."}})});
  auto r = run();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("reply").as_string(), "A-WALL 하나입니다.");
  auto event = activity();
  EXPECT_EQ(json::write(event.at("payload")), R"({"query":"레이어 목록 알려줘","taskId":"task-1"})");
  EXPECT_TRUE(event.at("success").as_bool());
  EXPECT_EQ(event.at("source").as_string(), "studio_software");
  // The id is free again.
  EXPECT_EQ(cancel().error, std::string(kRunNotRunning));
  EXPECT_EQ(backend.requests("POST", "/ai-proxy/chat")[0].header("authorization"), "Bearer acc-1");
}

TEST_F(RunCommands, InputChecksComeBeforeAnyRegistration) {
  // The syllable takes three bytes in UTF-8, so 4000 of them are 12000 bytes. Using it shows that
  // the limit counts characters, not bytes.
  std::string k4000, k4001;
  for (int i = 0; i < 4000; ++i) k4000 += "가";
  k4001 = k4000 + "가";
  // An id of 65 characters is too long, while 64 pass below. The platform must match exactly:
  // neither another case nor a leading space is forgiven.
  struct Case {
    json::object in;
    std::string error;
  } cases[] = {
      {input(std::string(65, 'a')), "invalid task id"},
      {input(""), "invalid task id"},
      {input("a_b"), "invalid task id"},
      {input("a b"), "invalid task id"},
      {input("task-1", "   "), std::string(kTaskTextLength)},
      {input("task-1", k4001), std::string(kTaskTextLength)},
      {input("task-1", "x", "AutoCAD"), "unknown platform: AutoCAD"},
      {input("task-1", "x", " autocad"), "unknown platform:  autocad"},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.in).error, c.error) << json::write(c.in);
  EXPECT_EQ(cancel("a_b").error, "invalid task id");
  // No CAD call was sent and no report made, so the refusals came before discovery.
  EXPECT_TRUE(cad->tools.sent.empty());
  EXPECT_EQ(backend.count("POST", "/analytics/events/batch"), 0u);
  // 4000 syllables pass the check (the run then fails at discovery, signed out: no report).
  cad->tools.push_error("not connected");
  // With its two spaces the text has 4002 characters and still passes, because the length is taken
  // after trimming. Reaching the connection error proves that the checks were passed.
  EXPECT_EQ(run(input(std::string(64, 'a'), " " + k4000 + " ")).error, "CAD 연결을 확인하지 못했습니다: not connected");
  EXPECT_EQ(backend.count("POST", "/analytics/events/batch"), 0u);
}

TEST_F(RunCommands, FailedRunStillReports) {
  // The run fails at discovery as in the test above, but here a user is signed in, so a report
  // with success = false is sent.
  sign_in();
  cad->tools.push_error("not connected");
  EXPECT_FALSE(run().ok);
  EXPECT_FALSE(activity().at("success").as_bool());
}

TEST_F(RunCommands, CancelDuringACadWait) {
  sign_in();
  cad->tools.push_result(capabilities());
  cad->tools.push_result(json::object{{"layers", json::array{}}});
  script({tool_call_answer("c1", "query-layers", {})});
  Outcome cancelled;
  cancel_while_querying_layers(cancelled);
  auto r = run();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(cancelled.ok && cancelled.value.is_null()) << cancelled.error;
  // Index 0 of sent is discovery, so the withdrawn request must carry the id of sent[1], the
  // waiting query-layers call. A cancelled run still returns ok, with cancelled set, and the
  // single chat request shows that the model was not asked again.
  ASSERT_EQ(cad->withdrawn.size(), 1u);
  EXPECT_EQ(cad->withdrawn[0], (std::pair<std::string, std::string>{"autocad", cad->tools.sent[1].request_id}));
  EXPECT_TRUE(r.value.at("cancelled").as_bool());
  EXPECT_EQ(backend.count("POST", "/ai-proxy/chat"), 1u);
}

TEST_F(RunCommands, ACancelThatCannotWithdrawLeavesTheRunRunning) {
  sign_in();
  cad->tools.push_result(capabilities());
  cad->tools.push_result(json::object{{"layers", json::array{}}});
  // The CAD program refuses to withdraw a tool that has started. The cancel command returns this
  // text unchanged, and the run must not be marked as cancelled.
  cad->cancel_refusal = "TOOL_ALREADY_RUNNING: CAD 작업이 이미 시작되어 안전하게 취소할 수 없습니다";
  script({tool_call_answer("c1", "query-layers", {}), tool_call_answer("c2", "respond", {{"reply", "레이어가 없습니다."}})});
  Outcome cancelled;
  cancel_while_querying_layers(cancelled);
  auto r = run();
  EXPECT_EQ(cancelled.error, *cad->cancel_refusal);
  // The started tool's result reaches the model, which answers as usual.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.value.at("cancelled").as_bool());
  EXPECT_EQ(r.value.at("reply").as_string(), "레이어가 없습니다.");
  EXPECT_EQ(backend.count("POST", "/ai-proxy/chat"), 2u);
}

// The plug-in's connection is closing as the cancel comes: its pending tool
// goes with it. The cancel says so and the run ends cancelled, its CAD
// outcome unconfirmed, with no further model call.
TEST_F(RunCommands, ACancelThatTheClosingConnectionHonouredEndsTheRun) {
  sign_in();
  cad->tools.push_result(capabilities());
  cad->tools.push_error(
      "OUTCOME_UNKNOWN: autocad plugin disconnected before reporting the tool's final result; the operation may have "
      "started or committed, so do not retry automatically");
  cad->connection_closing = true;
  // The second answer is there to be left over: had the run gone on, it would have been used and
  // the chat count would be 2.
  script({tool_call_answer("c1", "query-layers", {}), tool_call_answer("c2", "respond", {{"reply", "끝."}})});
  Outcome cancelled;
  cancel_while_querying_layers(cancelled);
  auto r = run();
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  // An ordinary cancel returns null; this one returns a text that says the connection was closed.
  EXPECT_EQ(cancelled.value, json::value("CAD 연결을 종료하여 대기 중인 도구 실행을 취소했습니다"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.at("cancelled").as_bool());
  EXPECT_EQ(r.value.at("notice"), json::value("outcomeUnknown"));
  EXPECT_EQ(r.value.at("reply").as_string(), "");
  EXPECT_EQ(backend.count("POST", "/ai-proxy/chat"), 1u);
}

// Fills in the run's services by hand, because the command offers no way to choose the time bound.
// The model token is fixed, and without an analytics token there is nothing to report with. Pauses
// between model calls return at once, so they take nothing from the bound.
struct RunBound : RunCommands {
  // When the run throws, the message goes to *error and null is returned; otherwise *error is left
  // as it was.
  json::value run_with_bound(std::chrono::milliseconds bound, std::string* error) {
    AgentRunServices s;
    s.app = f.app();
    s.registry = registry;
    s.cad = cad;
    s.api = api;
    s.model.access_token = []() -> awaitable<std::string> { co_return "tok"; };
    s.model.post_chat = [this](const std::string& token, const json::value& body) -> awaitable<json::value> {
      co_return co_await api::post_ai_chat(*api, token, body);
    };
    s.model.sleep = [](std::chrono::milliseconds) -> awaitable<void> { co_return; };
    s.analytics_token = []() -> awaitable<std::optional<std::string>> { co_return std::nullopt; };
    s.bound = bound;
    SoftwareAgentRunInput in{"task-1", "레이어 목록 알려줘", "autocad", std::nullopt, std::nullopt, std::nullopt};
    try {
      return f.run(software_agent_run(s, in));
    } catch (const std::exception& e) {
      *error = e.what();
      return nullptr;
    }
  }
};

TEST_F(RunBound, TimeOutWhileACadToolWaits) {
  cad->tools.push_result(capabilities());
  cad->tools.push_result(json::object{{"layers", json::array{}}});
  script({tool_call_answer("c1", "query-layers", {})});
  cad->tools.during_call = [](const test::FakeCadExecutor::Sent& s) -> awaitable<void> {
    // Discovery returns at once and the tool then waits 10 s against a bound of 300 ms, so the
    // time runs out with a request pending. Its effect in the CAD program is unknown, which is why
    // the expected error names the request and warns against a repeat.
    if (s.tool == "query-layers") co_await sleep_for(10s);
  };
  std::string error;
  run_with_bound(300ms, &error);
  const std::string request_id = cad->tools.sent.at(1).request_id;
  EXPECT_EQ(error, "OUTCOME_UNKNOWN: autocad CAD 작업(" + request_id +
                       ")의 최종 결과를 확인하지 못했습니다. 작업이 아직 반영될 수 있으므로 자동으로 다시 실행하지 마십시오");
  // The unstarted tool is withdrawn as a cancel would, and the id is free.
  ASSERT_EQ(cad->withdrawn.size(), 1u);
  EXPECT_EQ(cad->withdrawn[0].second, request_id);
  EXPECT_EQ(cancel().error, std::string(kRunNotRunning));
}

TEST_F(RunBound, TimeOutWithoutACadRequest) {
  cad->tools.push_result(capabilities());
  // The delay applies to the very first call, discovery, so no tool has been sent when the 200 ms
  // are over. The plain time-out text is enough, and nothing is withdrawn.
  cad->tools.during_call = [](const test::FakeCadExecutor::Sent&) -> awaitable<void> { co_await sleep_for(10s); };
  std::string error;
  run_with_bound(200ms, &error);
  EXPECT_EQ(error, std::string(kRunTimedOut));
  EXPECT_TRUE(cad->withdrawn.empty());
}

}  // namespace
}  // namespace vq::agent
