/*
 * Runs the whole agent loop with a real HTTP client against a fake back end, and with a fake CAD
 * executor in place of the plug-in. A test queues the plug-in's and the model's answers first,
 * then calls `run()`. The first queued CAD result answers tool discovery, and later ones answer
 * the tool calls the scripted model makes, so the order of the pushes is the order of the run.
 * Afterwards the tests read the result object, the recorded chat bodies and the reported steps.
 * Tests with a case table reuse one fixture, so each pass queues what its own run consumes.
 */
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "agent/run/agent_steps.hpp"
#include "agent/run/orchestrator.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_cad_executor.hpp"
#include "support/temp_env.hpp"
#include "support/model_answers.hpp"

namespace vq::agent {
namespace {

using test::FakeResponse;
using test::text_answer;
using test::tool_call_answer;

// Wraps the names in the `result.tools` shape that discovery reads. This has to be the first CAD
// result queued for a run.
json::value capabilities(std::vector<std::string> names) {
  json::array tools;
  for (auto& n : names) tools.push_back(json::object{{"name", n}});
  return json::object{{"result", json::object{{"tools", tools}}}};
}

// The fake back end plays the model: each chat request takes the next
// scripted answer and its body is recorded.
struct RunLoop : ::testing::Test {
  test::TempEnv env;
  test::AppFixture f;
  test::FakeBackend backend;
  // Member order matters here: `api` needs the address of `backend`, `registry` needs the executor
  // of `f`, and `ports` dereferences `registry` while it is being built.
  std::shared_ptr<api::ApiClient> api = api::make_api_client(backend.base_url());
  std::shared_ptr<AgentRunRegistry> registry = std::make_shared<AgentRunRegistry>(f.runtime().executor());
  test::FakeCadExecutor cad;
  AgentRunPorts ports{*registry, model_ports(), cad, []() -> awaitable<json::object> {
                        co_return json::object{{"autocad", json::object{{"connected", true}}}};
                      }};
  SoftwareAgentRunInput input{"task-1", "레이어 목록 알려줘", "autocad", std::nullopt, std::nullopt, std::nullopt};

  // The chat port sends a real POST through `api`, so HTTP status handling is exercised as well as
  // the loop. The sleep port returns at once, so a wait asked for by the loop costs the test no
  // time.
  ModelCallPorts model_ports() {
    ModelCallPorts p;
    p.access_token = []() -> awaitable<std::string> { co_return "tok"; };
    p.post_chat = [this](const std::string& token, const json::value& body) -> awaitable<json::value> {
      api::ApiCall call(std::string("POST"), std::string("/ai-proxy/chat"), std::string("AI 응답"));
      call.auth(token).body(body);
      co_return co_await api::api_json(*api, std::move(call));
    };
    p.sleep = [](std::chrono::milliseconds) -> awaitable<void> { co_return; };
    return p;
  }
  void script(std::vector<json::value> answers) {
    std::vector<FakeResponse> rs;
    for (auto& a : answers) rs.push_back(FakeResponse::json(200, a));
    backend.queue("POST", "/ai-proxy/chat", std::move(rs));
  }
  // Registers the task before the run and unregisters it after, so a test can run the same task id
  // several times in a row.
  AgentResult<json::object> run() {
    f.run(registry->register_agent_run(input.task_id));
    auto r = f.run(run_software_agent(f.app(), ports, input));
    f.run(registry->unregister_agent_run(input.task_id));
    return r;
  }
  std::vector<json::value> chat_bodies() {
    std::vector<json::value> out;
    for (auto& r : backend.requests("POST", "/ai-proxy/chat")) out.push_back(r.json());
    return out;
  }
  std::vector<std::string> steps() { return test::agent_steps(f); }
};

TEST_F(RunLoop, ListsLayersAndResponds) {
  cad.push_result(capabilities({"query-layers"}));
  // Answers the query-layers call of the first model turn; the result above it was used up by
  // discovery.
  cad.push_result(json::object{{"layers", json::array{json::object{{"name", "A-WALL"}}, json::object{{"name", "0"}}}}});
  script({tool_call_answer("c1", "query-layers", {}),
          tool_call_answer("c2", "respond", {{"reply", " 레이어는 A-WALL과 0입니다. "}})});
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // The reply comes back trimmed. Of the two model turns one calls query-layers and one calls
  // respond, yet `toolCalls` is 1, so respond is not counted as a tool call. The 10 credits do not
  // grow with the turns: the iteration cap test makes 11 model calls and is charged 10 too.
  EXPECT_EQ(json::write(*r),
            R"({"task":"task-1","reply":"레이어는 A-WALL과 0입니다.","canvasActions":[],"cancelled":false,)"
            R"("notice":null,"usage":{"modelCalls":2,"toolCalls":1,"iterations":2,"creditsCharged":10}})");
  ASSERT_EQ(cad.sent.size(), 2u);
  EXPECT_EQ(cad.sent[1].tool, "query-layers");
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Only the first of the two requests names a billable action; the follow-up turn leaves the key
  // out altogether.
  EXPECT_EQ(bodies[0].at("billableAction").as_string(), "software_plan");
  EXPECT_FALSE(bodies[1].as_object().contains("billableAction"));
  // The second turn carries the tool call and its result.
  auto& msgs = bodies[1].at("messages").as_array();
  EXPECT_EQ(msgs.back().at("role").as_string(), "tool");
  EXPECT_EQ(msgs.back().at("tool_call_id").as_string(), "c1");
  auto& tools = bodies[0].at("tools").as_array();
  EXPECT_EQ(json::write(tools.back().at("name")), R"("respond")");
  auto s = steps();
  EXPECT_EQ(s.front(), "intake/started");
  EXPECT_EQ(s.back(), "done/succeeded");
}

TEST_F(RunLoop, CancelledBeforeTheFirstModelCall) {
  cad.push_result(capabilities({"query-layers"}));
  // The hook fires while the fake executor serves the discovery call, so the run is already marked
  // cancelled when the loop starts. The loop enters its first iteration and stops before asking
  // the model, which is why `iterations` is 1 while `modelCalls` is 0. No model answer is
  // scripted, since none is to be fetched.
  cad.during_call = [this](const test::FakeCadExecutor::Sent&) -> awaitable<void> {
    co_await registry->mark_agent_run_cancelled("task-1");
  };
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::write(*r),
            R"({"task":"task-1","reply":"","canvasActions":[],"cancelled":true,"notice":null,)"
            R"("usage":{"modelCalls":0,"toolCalls":0,"iterations":1,"creditsCharged":0}})");
  EXPECT_EQ(backend.count("POST", "/ai-proxy/chat"), 0u);
}

TEST_F(RunLoop, IterationCapEndsWithTheForcedRespond) {
  cad.push_result(capabilities({"query-layers"}));
  std::vector<json::value> answers;
  // Ten turns that each ask for another tool use up the iterations. Each turn has its own call id
  // and its own `n`, so no two calls are the same, and each needs its own queued CAD result.
  for (int i = 0; i < 10; ++i) {
    answers.push_back(tool_call_answer("c" + std::to_string(i), "query-layers", {{"n", i}}));
    cad.push_result(json::object{{"layers", json::array{}}});
  }
  // The eleventh answer is for the extra request made after the cap, outside the counted
  // iterations: 10 + 1 model calls, 10 tool calls, 10 iterations.
  answers.push_back(tool_call_answer("last", "respond", {{"reply", "여기까지 확인했습니다."}}));
  script(answers);
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("reply").as_string(), "여기까지 확인했습니다.");
  EXPECT_EQ(r->at("notice").as_string(), "iterationCap");
  EXPECT_EQ(json::write(r->at("usage")), R"({"modelCalls":11,"toolCalls":10,"iterations":10,"creditsCharged":10})");
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 11u);
  // The closing request leaves the model no way to go on querying: a tool call is required and a
  // single tool is offered.
  EXPECT_EQ(bodies.back().at("toolChoice").as_string(), "required");
  EXPECT_EQ(bodies.back().at("tools").as_array().size(), 1u);
}

TEST_F(RunLoop, PlainTextAnswerAndModelFailure) {
  cad.push_result(capabilities({"query-layers"}));
  // An answer without a tool call ends the run with its trimmed text as the reply. The last step
  // is then plan/succeeded, not the done/succeeded seen after a respond call.
  script({text_answer("  그냥 답입니다. ")});
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("reply").as_string(), "그냥 답입니다.");
  EXPECT_EQ(steps().back(), "plan/succeeded");

  // The second run needs its own discovery result, as the first run consumed the one queued above.
  cad.push_result(capabilities({"query-layers"}));
  backend.queue("POST", "/ai-proxy/chat", {FakeResponse::text(400, "bad request")});
  r = run();
  ASSERT_FALSE(r);
  // The error joins the label given to the API call in `model_ports()`, the HTTP status and the
  // response body.
  EXPECT_EQ(r.error(), "AI 응답 실패 (HTTP 400) - bad request");
  EXPECT_EQ(steps().back(), "plan/failed");
}

// A card of the drawing's own layers: the canvas sent with the run names
// them, and nothing else does (no plug-in gives object evidence), so a
// make_component over them lands; a layer the drawing lacks is dropped with
// the notice, and so is a selected bucket's id on a program without layers
// when nothing selected it.
TEST_F(RunLoop, MakeComponentOverTheCanvasLayersAndSelectedBuckets) {
  // The autocad cases test layer names against the canvas: "a-wall" matches A-WALL without regard
  // to case, and A-GLAZ is not there. The revit cases test bucket ids against the selection, which
  // holds OST_Walls but not OST_Doors.
  struct Case {
    std::string platform;
    json::object action;
    bool lands;
  } cases[] = {
      {"autocad", {{"op", "make_component"}, {"name", "벽체"}, {"layerNames", json::array{"a-wall"}}}, true},
      {"autocad", {{"op", "make_component"}, {"name", "벽체"}, {"layerNames", json::array{"A-GLAZ"}}}, false},
      {"revit", {{"op", "make_component"}, {"name", "벽"}, {"bucketIds", json::array{"OST_Walls"}}}, true},
      {"revit", {{"op", "make_component"}, {"name", "문"}, {"bucketIds", json::array{"OST_Doors"}}}, false},
  };
  for (auto& c : cases) {
    backend.clear_requests();
    input.platform = c.platform;
    input.text = "벽체 레이어만 컴포넌트로 그룹화해줘";
    // All four cases get the same canvas, so the platform and the action alone decide whether the
    // action lands.
    CanvasContext ctx;
    ctx.layers = {{"A-WALL", true, 12}, {"A-DOOR", false, 3}};
    ctx.selected_bucket_targets = {{"category", "OST_Walls", "벽"}};
    input.canvas_context = ctx;
    cad.push_result(capabilities({"query-layers", "query-buckets"}));
    script({tool_call_answer("c1", "respond", {{"reply", "묶었습니다."}, {"actions", json::array{c.action}}})});
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    if (c.lands) {
      // The action is returned as the model wrote it: "a-wall" is not rewritten to the canvas
      // spelling.
      EXPECT_EQ(json::write(r->at("canvasActions")), json::write(json::array{c.action})) << c.platform;
      EXPECT_EQ(r->at("reply").as_string(), "묶었습니다.");
    } else {
      EXPECT_TRUE(r->at("canvasActions").as_array().empty()) << json::write(c.action);
      // With its one action dropped, the model's claim that it grouped something is replaced by
      // the notice.
      EXPECT_EQ(r->at("reply").as_string(), "캔버스 변경을 적용하지 않았습니다. 분류 기준과 대상 범위를 확인해 주세요.");
    }
  }
}

// No reply claims a canvas change the run does not make: an action the run
// drops turns the reply into the notice, whatever the request asked (an
// English request has no canvas intent at all), and the result carries no
// action for the screen to land.
TEST_F(RunLoop, ADroppedActionIsNeverClaimed) {
  const std::string notice = "캔버스 변경을 적용하지 않았습니다. 분류 기준과 대상 범위를 확인해 주세요.";
  // A-WALL is on the canvas sent below, so this action is not dropped for naming an unknown layer;
  // the request is what fails to support it.
  const json::object make{{"op", "make_component"}, {"name", "Walls"}, {"layerNames", json::array{"A-WALL"}}};
  struct Case {
    const char* request;
    json::array actions;
    std::string reply;
  } cases[] = {
      {"make a component of the selected walls", {make}, notice},
      {"레이어 목록 알려줘", {json::object{{"op", "classify"}}}, notice},
      {"레이어 목록 알려줘", {}, "A-WALL 하나입니다."},
  };
  // The model gives the same reply in each case. It survives only in the last one, where no action
  // came with it and so nothing was dropped.
  for (auto& c : cases) {
    backend.clear_requests();
    input.text = c.request;
    CanvasContext ctx;
    ctx.layers = {{"A-WALL", true, 12}};
    input.canvas_context = ctx;
    cad.push_result(capabilities({"query-layers"}));
    script({tool_call_answer("c1", "respond", {{"reply", "A-WALL 하나입니다."}, {"actions", c.actions}})});
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("reply").as_string(), c.reply) << c.request;
    EXPECT_TRUE(r->at("canvasActions").as_array().empty()) << c.request;
  }
}

// A bucket the run found with query-buckets may be named by its card as a
// layer of the drawing may (Revit and SketchUp have no layers to select),
// whatever shape of listing the plug-in answers; one it did not find may not.
TEST_F(RunLoop, BucketsTheRunFoundCountAsEvidence) {
  // Two entries, so a listing with `count` 2 agrees with itself and one with `count` 3 does not.
  const json::array found{json::object{{"kind", "category"}, {"id", "OST_Doors"}, {"name", "Doors"}, {"objectCount", 8}},
                          json::object{{"kind", "category"}, {"id", "OST_Walls"}, {"name", "Walls"}, {"objectCount", 31}}};
  // The id is matched without regard to case, as "ost_doors" shows. In the last case OST_Doors is
  // in the items, but the count says 3 for 2 entries, so the listing yields no evidence and the
  // action is dropped.
  struct Case {
    const char* what;
    json::object listing;
    std::string bucket;
    bool lands;
  } cases[] = {
      {"the protocol's listing", {{"success", true}, {"result", json::object{{"items", found}, {"count", 2}}}}, "OST_Doors", true},
      {"a listing under `buckets`", {{"success", true}, {"buckets", found}}, "ost_doors", true},
      {"a bucket it did not find", {{"success", true}, {"result", json::object{{"items", found}, {"count", 2}}}}, "OST_Windows", false},
      {"a listing that breaks its count", {{"success", true}, {"result", json::object{{"items", found}, {"count", 3}}}}, "OST_Doors", false},
  };
  for (auto& c : cases) {
    backend.clear_requests();
    input.platform = "revit";
    input.text = "문만 그룹화해줘";
    // An empty canvas has no layers and no selected buckets, so the query-buckets answer is the
    // only thing that can support the action.
    input.canvas_context = CanvasContext{};
    cad.push_result(capabilities({"query-buckets"}));
    cad.push_result(c.listing);
    json::object action{{"op", "make_component"}, {"name", "문"}, {"bucketIds", json::array{json::value(c.bucket)}}};
    // The query has to come in an earlier turn than respond, because the action is judged by what
    // the run has found by then.
    script({tool_call_answer("c1", "query-buckets", {}),
            tool_call_answer("c2", "respond", {{"reply", "문을 묶었습니다."}, {"actions", json::array{action}}})});
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("canvasActions").as_array().size(), c.lands ? 1u : 0u) << c.what;
  }
}

// With object evidence sent, a card may name only what it approves.
TEST_F(RunLoop, ObjectEvidenceBoundsWhatACardNames) {
  // One verified block that sits on A-WALL. Its `layer_names` is what lets a card name that layer.
  CanvasObjectCandidate wall;
  wall.kind = "block";
  wall.key = "WALL-A";
  wall.name = "WALL-A";
  wall.concept_name = "wall";
  wall.decision = "verified";
  wall.source = "name";
  wall.posterior = 1.0;
  wall.locator = CanvasObjectLocator{CanvasObjectLocator::Type::block_name, "WALL-A", {}, {}};
  wall.layer_names = {"A-WALL"};
  // Both layers are on the canvas, so without evidence either could be named. The candidate covers
  // A-WALL alone, so the action over A-DOOR is dropped.
  for (const char* layer : {"A-WALL", "A-DOOR"}) {
    backend.clear_requests();
    input.text = "벽만 그룹화해줘";
    CanvasContext ctx;
    ctx.layers = {{"A-WALL", true, 12}, {"A-DOOR", true, 3}};
    ctx.object_evidence.emplace();
    ctx.object_evidence->platform = "autocad";
    ctx.object_evidence->status = "ready";
    ctx.object_evidence->coverage = "full";
    ctx.object_evidence->target_concepts = {"wall"};
    ctx.object_evidence->total_scanned = 1;
    ctx.object_evidence->candidates = {wall};
    input.canvas_context = ctx;
    cad.push_result(capabilities({"query-layers"}));
    json::object action{{"op", "make_component"}, {"name", "벽"}, {"layerNames", json::array{json::value(layer)}}};
    script({tool_call_answer("c1", "respond", {{"reply", "묶었습니다."}, {"actions", json::array{action}}})});
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->at("canvasActions").as_array().size(), std::string(layer) == "A-WALL" ? 1u : 0u) << layer;
  }
}

}  // namespace
}  // namespace vq::agent
