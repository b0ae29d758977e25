/*
 * Checks how a stopped run is brought to its final answer. The stop reason, the verification state
 * and the canvas mode decide between a fixed closing text and one last model call that offers
 * respond alone. The fixture queues the model's answers, keeps the request bodies, and shares its
 * usage, messages and step events with finish_agent_run. These carry over when a test closes
 * twice, so later expectations include what the first closing left behind.
 */
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "agent/run/finish.hpp"
#include "agent/run/formatting.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"
#include "support/model_answers.hpp"

namespace vq::agent {
namespace {

// The arguments are passed as text because a chat answer carries a tool call's arguments as a JSON
// string, not as an object. Content is the plain text beside the call.
json::value respond_answer(const std::string& args_json, const std::string& content = "") {
  json::object fn{{"name", "respond"}, {"arguments", args_json}};
  json::object call{{"id", "c9"}, {"type", "function"}, {"function", fn}};
  return json::object{
      {"choices", json::array{json::object{{"message", json::object{{"content", content},
                                                                    {"tool_calls", json::array{call}}}}}}}};
}
using test::text_answer;

struct Closing : ::testing::Test {
  test::TempEnv env;
  test::AppFixture f;
  // A queued JSON value is returned as the model's answer; a queued string is thrown as an Error
  // with that text.
  std::deque<std::variant<json::value, std::string>> answers;
  std::vector<json::value> bodies;
  ModelCallPorts ports;
  AgentStepReporter steps{f.app(), "task-1", 0};
  // Three model calls, two tool calls, ten iterations and ten credits already used, as the usage
  // in the expected result shows.
  AgentRunUsage usage{3, 2, 10, 10};
  json::array messages{user_message("hi")};
  AgentVerificationState state;
  CanvasActionEvidence evidence;

  Closing() {
    ports.access_token = []() -> awaitable<std::string> { co_return "tok"; };
    // The body is kept before the answer is chosen, so a call that fails is recorded too. A call
    // with nothing queued throws, so it cannot pass for a good answer.
    ports.post_chat = [this](const std::string&, const json::value& body) -> awaitable<json::value> {
      bodies.push_back(body);
      if (answers.empty()) throw Error("no answer left");
      auto a = std::move(answers.front());
      answers.pop_front();
      if (auto* e = std::get_if<std::string>(&a)) throw Error(*e);
      co_return std::get<json::value>(a);
    };
    ports.sleep = [](std::chrono::milliseconds) -> awaitable<void> { co_return; };
  }

  // The closing input is built from the fixture's own usage and messages, and a test can read the
  // changes there once f.run has returned.
  AgentResult<json::object> finish(std::string reason, std::optional<std::string> unanswered = std::nullopt,
                                   CanvasActionMode mode = CanvasActionMode::none) {
    ClosingInput in{reason, unanswered, steps, usage, messages, ports, {{"openai", "m", std::nullopt}},
                    "system", 2048, state, mode, evidence};
    return f.run(finish_agent_run(in));
  }
  // Picks out the done stage from the events so far. The list grows with repeated closings and is
  // not reset.
  std::vector<std::string> done_statuses() {
    std::vector<std::string> out;
    for (auto& e : f.events())
      if (e.payload.at("stage").as_string() == "done") out.emplace_back(e.payload.at("status").as_string());
    return out;
  }
};

// The cases fix which text wins when several could apply. An unknown outcome beats a missing
// layer, the layer limit beats an overflowing investigation, and an undelivered object display
// beats a canvas mode. With nothing owed there is no fixed text, and the forced model call
// follows.
TEST_F(Closing, ClosingTextsFollowWhatIsOwed) {
  const std::string cap(kStopIterationCap);
  struct Case {
    const char* name;
    std::function<void(AgentVerificationState&)> set;
    std::string reason;
    CanvasActionMode mode;
    std::string starts;  // expected reply prefix; empty: the forced call
  } cases[] = {
      {"outcome unknown wins", [](auto& s) { s.named_layer_missing = true; }, std::string(kStopOutcomeUnknown),
       CanvasActionMode::none, "CAD가 작업 결과를 확정하지 못했습니다."},
      {"investigation owed", [](auto& s) { s.object_investigation_required = true; }, cap, CanvasActionMode::none,
       "정확한 객체 메타데이터 조사를"},
      {"invalid layer scope", [](auto& s) { s.named_layer_missing = true; }, cap, CanvasActionMode::none,
       "명시한 레이어가"},
      {"16 layers even with overflowing investigation",
       [](auto& s) {
         // Both overflows are set, and the text about the 16 layers must be the one chosen.
         s.object_display_requested = s.layer_range_overflow = true;
         s.object_investigation_done = s.block_candidate_overflow = true;
       },
       cap, CanvasActionMode::none, "요청한 레이어 범위가 안전한 실행 상한 16개를"},
      {"investigation overflow",
       [](auto& s) { s.object_display_requested = s.object_investigation_done = s.block_candidate_overflow = true; },
       cap, CanvasActionMode::none, "모델 공간 최상위 블록 메타데이터에서"},
      {"investigation found nothing",
       [](auto& s) { s.object_display_requested = s.object_investigation_done = true; }, cap,
       CanvasActionMode::none, "모델 공간 최상위 BlockReference의"},
      {"no locator", [](auto& s) { s.object_display_requested = true; }, cap, CanvasActionMode::classify,
       "수학적 신뢰 기준을"},
      {"approved but not applied",
       [](auto& s) {
         // Approved targets change the reason given: the objects were identified, so the text says
         // that they could not be applied in CAD, not that no reliable locator was found.
         s.object_display_requested = s.approved_targets_present = true;
         s.approved_block_names = {"CHAIR"};
       },
       cap, CanvasActionMode::none, "요청한 객체를 실제 CAD에 적용하지 못해"},
      {"layer display unverified", [](auto& s) { s.pending_layer_display.emplace(); }, cap,
       CanvasActionMode::none, "CAD의 실제 레이어 표시 상태를"},
      {"hide", [](auto& s) { s.hide_refused = true; }, cap, CanvasActionMode::none, "요청한 객체를 정확히 숨길"},
      {"canvas mode", [](auto&) {}, cap, CanvasActionMode::merge, "캔버스 분류 작업을 적용하지 못해"},
      {"nothing owed", [](auto&) {}, cap, CanvasActionMode::none, ""},
  };
  for (auto& c : cases) {
    AgentVerificationState s;
    c.set(s);
    auto text = choose_closing_text(c.reason, s, c.mode);
    if (c.starts.empty()) {
      EXPECT_FALSE(text) << c.name;
    } else {
      ASSERT_TRUE(text) << c.name;
      EXPECT_TRUE(text->starts_with(c.starts)) << c.name << ": " << *text;
    }
  }
}

TEST_F(Closing, AFixedTextEndsWithoutAModelCall) {
  auto r = finish(std::string(kStopOutcomeUnknown));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("notice").as_string(), "outcomeUnknown");
  EXPECT_TRUE(r->at("canvasActions").as_array().empty());
  EXPECT_TRUE(bodies.empty());
  // The usage still shows the three calls it started with, and the empty bodies confirm that the
  // model was not asked.
  EXPECT_EQ(usage.model_calls, 3u);
  EXPECT_EQ(done_statuses(), (std::vector<std::string>{"started", "failed"}));
}

TEST_F(Closing, ForcedRespondAfterTheIterationCap) {
  // Its canvas action is dropped (the forced call is made only without a
  // canvas intent), so the reply says that nothing on the canvas changed.
  answers.push_back(respond_answer(R"({"reply":"  끝났습니다. ","actions":[{"op":"classify"}]})"));
  auto r = finish(std::string(kStopIterationCap));
  ASSERT_TRUE(r) << r.error();
  // The forced call raises modelCalls from 3 to 4, while tool calls, iterations and credits stay
  // as they were. The model's own text is replaced because it claims completion although its
  // action was dropped.
  EXPECT_EQ(json::write(*r),
            R"({"task":"task-1","reply":"캔버스 변경을 적용하지 않았습니다. 분류 기준과 대상 범위를 확인해 주세요.",)"
            R"("canvasActions":[],"cancelled":false,"notice":"iterationCap",)"
            R"("usage":{"modelCalls":4,"toolCalls":2,"iterations":10,"creditsCharged":10}})");
  ASSERT_EQ(bodies.size(), 1u);
  auto& body = bodies[0].as_object();
  // A tool call is required and respond is the one tool offered, so the model has no means to
  // start more work.
  EXPECT_EQ(json::write(body.at("toolChoice")), R"("required")");
  auto& tools = body.at("tools").as_array();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_NE(json::write(tools[0]).find("respond"), std::string::npos);
  EXPECT_EQ(done_statuses(), (std::vector<std::string>{"started", "succeeded"}));

  // Without an action the forced reply stands.
  answers.push_back(respond_answer(R"({"reply":"  끝났습니다. "})"));
  r = finish(std::string(kStopIterationCap));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("reply").as_string(), "끝났습니다.");
}

TEST_F(Closing, LoopGuardAnswersTheHeldCallFirst) {
  // Plain text without a tool call is accepted as the reply too, and is trimmed in the same way.
  answers.push_back(text_answer("  그냥 텍스트  "));
  auto r = finish(std::string(kStopLoopGuard), "call-7");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("reply").as_string(), "그냥 텍스트");
  EXPECT_EQ(r->at("notice").as_string(), "loopGuard");
  // The held call gets a tool message before the model is asked again, because a chat request is
  // malformed while a tool call in its history has no answer. The greeting and this message make
  // two.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(json::write(messages[1]),
            R"({"role":"tool","tool_call_id":"call-7","content":"{\"error\":\"같은 도구 호출이 반복되어 중단했습니다. respond로 결론을 내리세요.\"}"})");
}

TEST_F(Closing, ForcedCallFailures) {
  // Lack of credit is handed to the caller as an error, since the user has to learn of it. The
  // call is counted although it failed, and the done step stays at started.
  answers.push_back(std::string("CREDIT_INSUFFICIENT:3"));
  auto r = finish(std::string(kStopIterationCap));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CREDIT_INSUFFICIENT:3");
  EXPECT_EQ(usage.model_calls, 4u);
  EXPECT_EQ(done_statuses(), (std::vector<std::string>{"started"}));

  // Another model failure does not fail the run: it ends with an empty reply and a failed step.
  // The first started in the list below comes from the closing above.
  answers.push_back(std::string("AI 응답 실패 (HTTP 400)"));
  r = finish(std::string(kStopIterationCap));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("reply").as_string(), "");
  EXPECT_EQ(usage.model_calls, 5u);
  EXPECT_EQ(done_statuses(), (std::vector<std::string>{"started", "started", "failed"}));
}

TEST(RespondTool, DefinitionShape) {
  // The definition is compared as written JSON, so the order of its members counts as well as
  // their content. Of the parameters only reply is required; an answer without actions is valid.
  auto t = json::write(build_respond_tool());
  EXPECT_TRUE(t.starts_with(R"({"name":"respond","description":"모든 조사와 화면 조작이 끝났을 때)")) << t;
  EXPECT_NE(t.find(R"("parameters":{"type":"object","required":["reply"],"properties":{"reply":{"type":"string","description":"사용자 언어로 된 최종 답변, 2~4문장"},"actions":{"type":"array","description":)"),
            std::string::npos);
  EXPECT_NE(t.find(R"("op":{"type":"string","enum":["classify","make_component","merge"],"description":)"),
            std::string::npos);
  EXPECT_NE(t.find(R"("componentIds":{"type":"array","items":{"type":"string"}}}}}}})"), std::string::npos) << t;
}

}  // namespace
}  // namespace vq::agent
