/*
 * Drives execute_agent_tool_call through a scripted CAD executor and checks what reaches the
 * plug-in, what comes back as content and what is left in the run's counters. A call meets early
 * refusals, confirmation holds and the loop guard before anything is sent; only then does it take
 * a request id, emit step events and have its result read. Guard, usage and verification state
 * live in the fixture and carry over from call to call, so order matters within a test. Answers
 * are queued on the fake before the call that consumes them.
 */
#include <gtest/gtest.h>

#include "agent/run/execution.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_cad_executor.hpp"

namespace vq::agent {
namespace {

using Kind = ToolCallOutcome::Kind;

json::value j(std::string_view s) { return json::parse(s); }

// One run's borrowed state around the executor, on the DWG catalog.
class Execution : public ::testing::Test {
 protected:
  Execution() {
    json::array announced;
    for (auto& row : select_curated_tool_catalog("autocad")) announced.push_back(json::object{{"name", row.name}});
    tools = build_agent_tool_list(select_curated_tool_catalog("autocad"), "만들 삭제 색", announced);
    // The pointers refer to elements of `tools`, so adding to or reordering that vector after this
    // point would leave `offered` dangling or pointing at the wrong tool. Tests narrow a turn by
    // erasing from `offered` instead.
    for (auto& t : tools) offered.push_back(&t);
  }

  // The context is rebuilt per call but wraps the fixture's own guard, usage and state, which is
  // how one call affects the next. The coroutine is run to completion here, so fields can be
  // checked as soon as this returns.
  ToolCallOutcome call(std::string name, std::string_view args) {
    ToolCallContext ctx{*registry, cad, steps, "autocad", std::string("client-1"), tools, offered, guard, usage, state};
    return f.run(execute_agent_tool_call(ctx, AgentToolCall{"c", std::move(name), j(args)}));
  }
  std::string content(const ToolCallOutcome& o) { return json::write(o.content); }
  // Flattens an event to stage:status:data, with data as JSON text, so a step without data ends in
  // "null".
  std::vector<std::string> event_summary() {
    std::vector<std::string> out;
    for (auto& e : f.events()) {
      const auto& p = e.payload.as_object();
      out.push_back(std::string(p.at("stage").as_string()) + ":" + std::string(p.at("status").as_string()) + ":" +
                    json::write(p.at("data")));
    }
    return out;
  }

  test::AppFixture f;
  // Members are built in declaration order: the registry and `steps` use `f` in their
  // initializers, so `f` must stay first. They are also destroyed before it.
  std::shared_ptr<AgentRunRegistry> registry = std::make_shared<AgentRunRegistry>(f.runtime().executor());
  test::FakeCadExecutor cad;
  AgentStepReporter steps{f.app(), "t1"};
  std::vector<AgentToolSpec> tools;
  std::vector<const AgentToolSpec*> offered;
  AgentLoopGuard guard;
  AgentRunUsage usage;
  AgentVerificationState state;
};

// A refusal is an ordinary tool_result whose content carries the error, so the model can read it
// and choose again. It leaves the counters, the event stream and the confirmation flag untouched.
TEST_F(Execution, RefusalsBeforeTheCadCallSendNothingAndEmitNothing) {
  struct Case {
    std::string tool, args, expect;
  };
  // Tool names match case-sensitively, and a justification of blanks counts as missing. For layer
  // visibility, showAll:false with no states asks for nothing, the string "true" is not accepted
  // as a boolean, and "A" and "a" name the same layer, so asking for one visible and the other
  // hidden is a contradiction.
  std::vector<Case> cases = {
      {"Select-Objects", "{}", R"j({"error":"존재하지 않는 도구입니다: Select-Objects. 제공된 도구만 사용하세요."})j"},
      {"select-objects", R"j({"ids":[]})j",
       R"j({"error":"select-objects는 빈 대상 배열로 실행하지 않았다. 실제 semanticCandidates가 없으면 이 도구를 다시 호출하지 말고 respond로 신뢰할 수 있는 대상을 찾지 못했다고 설명하라.","reason":"empty_targets"})j"},
      {"execute-script", R"j({"language":"autolisp","code":"(princ)","justification":"  "})j",
       R"j({"error":"execute-script에는 justification(기존 도구로 불가한 이유)이 필요합니다. justification을 채워 다시 호출하거나 다른 도구를 사용하세요."})j"},
      {"apply-layer-visibility", R"j({"showAll":false,"states":[]})j",
       R"j({"error":"apply-layer-visibility는 showAll:true 또는 비어 있지 않은 states가 필요하다. 특정 레이어만 표시하려면 isolate-layer-colors를 사용하라.","reason":"empty_layer_states"})j"},
      {"apply-layer-visibility", R"j({"states":[{"name":"A","visible":"true"}]})j",
       R"j({"error":"레이어 표시 호출의 목표 상태를 안전하게 해석할 수 없어 검증 없는 성공으로 처리하지 않았다.","reason":"invalid_layer_display_expectation"})j"},
      {"apply-layer-visibility", R"j({"states":[{"name":"A","visible":true},{"name":"a","visible":false}]})j",
       R"j({"error":"레이어 표시 호출의 목표 상태를 안전하게 해석할 수 없어 검증 없는 성공으로 처리하지 않았다.","reason":"invalid_layer_display_expectation"})j"},
      {"edit-text", R"j({"dryRun":true})j", R"j({"error":"필수 파라미터가 없습니다: edits"})j"},
  };
  for (auto& c : cases) {
    auto out = call(c.tool, c.args);
    EXPECT_EQ(out.kind, Kind::tool_result);
    EXPECT_EQ(content(out), c.expect) << c.tool;
  }
  EXPECT_TRUE(cad.sent.empty());
  EXPECT_TRUE(f.events().empty());
  EXPECT_EQ(usage.tool_calls, 0u);
  EXPECT_EQ(state.verification_failures, 0u);
  EXPECT_FALSE(state.confirmation_requested);
}

TEST_F(Execution, ToolNotOfferedThisTurnIsRefused) {
  // The run knows execute-script, but this turn did not unlock it.
  std::erase_if(offered, [](const AgentToolSpec* t) { return t->name == "execute-script"; });
  // The arguments are complete, justification included, so the offered list is the only ground for
  // refusal. Its reason, tool_not_offered, sets it apart from the error for a name that does not
  // exist.
  auto out = call("execute-script", R"j({"language":"autolisp","code":"(princ)","justification":"none"})j");
  EXPECT_EQ(content(out),
            R"j({"error":"execute-script는 이번 단계에 제공되지 않은 도구다. 이번 단계에 제공된 도구만 사용하라.","reason":"tool_not_offered"})j");
  EXPECT_TRUE(cad.sent.empty());
}

TEST_F(Execution, RequestIdsTimeoutsAndActiveRequest) {
  std::optional<ActiveCadRequest> seen;
  // Runs while the fake call is in flight, the only time the registry should hold a request for
  // this run. It overwrites `seen` on each send, so the value has to be checked before the next
  // call.
  cad.during_call = [&](const test::FakeCadExecutor::Sent&) -> awaitable<void> {
    seen = co_await registry->lookup_active_cad_request("t1");
  };
  // Three answers serve four calls, because the refused select-objects in between never reaches
  // the fake.
  cad.push_result(j(R"j({"items":[]})j"));
  cad.push_error("plug-in busy");
  cad.push_result(j(R"j({"ok":true})j"));
  call("query-layers", "{}");
  EXPECT_EQ(seen, (ActiveCadRequest{"autocad", "t1-t0"}));
  call("select-objects", R"j({"ids":[]})j");  // refused: does not take a number
  auto failed = call("query-entities", R"j({"limit":5})j");
  EXPECT_EQ(content(failed), R"j({"error":"plug-in busy"})j");
  call("change-layer-color", R"j({"colorIndex":1,"layers":["A"]})j");
  ASSERT_EQ(cad.sent.size(), 3u);
  // Ids are the run id plus a zero-based count of sent calls. The failed query-entities still uses
  // up t1-t1, so the colour change after it gets t1-t2.
  EXPECT_EQ(cad.sent[0].request_id, "t1-t0");
  EXPECT_EQ(cad.sent[1].request_id, "t1-t1");
  EXPECT_EQ(cad.sent[2].request_id, "t1-t2");
  EXPECT_EQ(cad.sent[0].timeout_seconds, 60u);
  // The timeout depends on the tool: query-entities gets 180 seconds here, the two layer calls 60.
  EXPECT_EQ(cad.sent[1].timeout_seconds, 180u);
  EXPECT_EQ(cad.sent[2].timeout_seconds, 60u);
  EXPECT_EQ(cad.sent[2].client_id, "client-1");
  EXPECT_EQ(usage.tool_calls, 3u);
  EXPECT_EQ(state.verification_failures, 1u);
  // The active request is cleared once a call ends, so nothing stale remains for a later lookup to
  // find.
  EXPECT_FALSE(f.run(registry->lookup_active_cad_request("t1")).has_value());
  auto ev = event_summary();
  // Three sent calls give two events apiece, started and then the outcome. Indexes 2 and 3 are
  // therefore the failed query, and 4 and 5 the colour change, whose start also carries its risk.
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[2], "execute:started:null");
  EXPECT_EQ(ev[3], R"j(execute:failed:{"message":"plug-in busy"})j");
  EXPECT_EQ(ev[4], R"j(execute:started:{"risk":"high"})j");
  EXPECT_EQ(ev[5], R"j(execute:succeeded:{"layers":["A"],"targetCount":1,"showAll":null})j");
}

// Pairs of cases differ in a flag or a size to show what releases a hold. A held call is not sent
// and sets confirmation_requested; a released one is sent and leaves the flag alone.
TEST_F(Execution, ConfirmationHoldsAndRelease) {
  const std::string hold_d = "파괴적 작업은 사용자 확인이 필요하다.";
  const std::string hold_b = "대량 변경(모든/전체 대상)입니다.";
  const std::string hold_c = "대량 생성입니다.";
  // 65 and 64 sit on either side of the bulk creation limit: 64 items run, 65 are held.
  json::array many(65, json::value(1));
  json::array sixty_four(64, json::value(1));
  struct Case {
    std::string tool;
    json::value args;
    bool delete_confirmed, bulk_unconfirmed, confirmation_given;
    std::string hold;  // empty: runs
  };
  // The delete expression in a script is found in upper case too, and delete_confirmed releases it
  // just like the delete tool. An unconfirmed bulk request holds move-objects but not
  // isolate-layer-colors. For create-grids, 65, 65.0 and " 65 " all read as 65 and are held, while
  // "many" is no number and does not hold the call.
  std::vector<Case> cases = {
      {"delete-objects", j(R"j({"ids":["1"]})j"), false, false, false, hold_d},
      {"delete-objects", j(R"j({"ids":["1"]})j"), true, false, false, ""},
      {"execute-script", j(R"j({"language":"autolisp","code":"(ENTDEL e)","justification":"x"})j"), false, false, false, hold_d},
      {"execute-script", j(R"j({"language":"autolisp","code":"(ENTDEL e)","justification":"x"})j"), true, false, false, ""},
      {"move-objects", j(R"j({"dxMm":1})j"), false, true, false, hold_b},
      {"isolate-layer-colors", j(R"j({"layers":["A"],"filters":[{"colorIndex":1}]})j"), false, true, false, ""},
      {"create-grids", json::object{{"xs", many}}, false, false, false, hold_c},
      {"create-grids", json::object{{"xs", sixty_four}}, false, false, false, ""},
      {"create-grids", j(R"j({"count":65})j"), false, false, false, hold_c},
      {"create-grids", j(R"j({"count":65.0})j"), false, false, false, hold_c},
      {"create-grids", j(R"j({"count":" 65 "})j"), false, false, false, hold_c},
      {"create-grids", j(R"j({"count":64.0})j"), false, false, false, ""},
      {"create-grids", j(R"j({"count":"many"})j"), false, false, false, ""},
      {"create-grids", j(R"j({"count":65})j"), false, false, true, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + json::write(c.args));
    // Starting afresh matters because a held case leaves confirmation_requested set, which would
    // fail the next case that runs. The guard is renewed as well, since some cases repeat the same
    // tool and arguments.
    state = AgentVerificationState{};
    state.delete_confirmed = c.delete_confirmed;
    state.bulk_unconfirmed = c.bulk_unconfirmed;
    state.confirmation_given = c.confirmation_given;
    guard = AgentLoopGuard{};
    // The fake keeps its sent list across cases, so the check is on growth rather than on an
    // absolute size.
    const auto before = cad.sent.size();
    cad.push_result(j(R"j({"ok":true})j"));
    ToolCallContext ctx{*registry, cad, steps, "autocad", std::nullopt, tools, offered, guard, usage, state};
    auto out = f.run(execute_agent_tool_call(ctx, AgentToolCall{"c", c.tool, c.args}));
    if (c.hold.empty()) {
      EXPECT_EQ(cad.sent.size(), before + 1);
      EXPECT_FALSE(state.confirmation_requested);
    } else {
      // A held call never takes the answer queued for it. Left in place, it would be handed to the
      // next case that runs.
      cad.answers.clear();
      EXPECT_EQ(cad.sent.size(), before);
      EXPECT_TRUE(state.confirmation_requested);
      EXPECT_TRUE(std::string(out.content.at("error").as_string()).starts_with(c.hold));
    }
  }
}

TEST_F(Execution, LoopGuardTripsOnTheThirdIdenticalCallBeforeSending) {
  // Only two of the three answers are consumed. The spare means a guard that failed to trip would
  // show up as a third send.
  for (int i = 0; i < 3; ++i) cad.push_result(j(R"j({"items":[]})j"));
  EXPECT_EQ(call("query-text", R"j({"a":1,"b":2})j").kind, Kind::tool_result);
  // Swapping the keys does not make a new call: the guard compares arguments regardless of key
  // order, so this is the second of three identical calls.
  EXPECT_EQ(call("query-text", R"j({"b":2,"a":1})j").kind, Kind::tool_result);
  auto third = call("query-text", R"j({"a":1,"b":2})j");
  EXPECT_EQ(third.kind, Kind::loop_guard_tripped);
  EXPECT_TRUE(third.content.is_null());
  EXPECT_EQ(cad.sent.size(), 2u);

  // Calls refused before the guard neither count nor trip it.
  guard = AgentLoopGuard{};
  // Makes select-objects refuse its otherwise valid ids. Three identical refusals would trip the
  // guard if they reached it, yet no signature is even recorded.
  state.hide_refused = true;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("select-objects", R"j({"ids":["1"]})j").kind, Kind::tool_result);
  EXPECT_FALSE(guard.last_signature.has_value());
}

TEST_F(Execution, BridgeAndPluginFailures) {
  // The marker followed by a colon turns the failure into its own outcome kind. The content then
  // tells the model not to retry, because the change may already have been committed.
  cad.push_error("OUTCOME_UNKNOWN: move-objects: tool started but did not report its final outcome within 60s; it may still commit, so do not retry automatically");
  auto unknown = call("move-objects", R"j({"dxMm":5})j");
  EXPECT_EQ(unknown.kind, Kind::outcome_unknown);
  EXPECT_EQ(content(unknown),
            R"j({"code":"OUTCOME_UNKNOWN","retryable":false,"error":"OUTCOME_UNKNOWN: move-objects: tool started but did not report its final outcome within 60s; it may still commit, so do not retry automatically","instruction":"Do not call another executable CAD tool. Respond with the uncertainty and ask the user to verify the model state."})j");

  // Without the colon the same word is just an error message. The drive path in it is replaced by
  // [path] before the model sees it.
  cad.push_error("OUTCOME_UNKNOWN without colon at C:\\temp\\x.dwg");
  auto plain = call("move-objects", R"j({"dxMm":6})j");
  EXPECT_EQ(plain.kind, Kind::tool_result);
  EXPECT_EQ(content(plain), R"j({"error":"OUTCOME_UNKNOWN without colon at [path]"})j");

  // A blank error and a numeric message are both unusable as text, so the generic failure sentence
  // is returned. The next case finds its text in `detail` and trims it.
  cad.push_result(j(R"j({"ok":false,"error":"   ","message":7})j"));
  EXPECT_EQ(content(call("move-objects", R"j({"dxMm":7})j")), R"j({"error":"도구가 실패를 반환했습니다(success:false)."})j");
  cad.push_result(j(R"j({"success":false,"detail":"  layer locked  "})j"));
  EXPECT_EQ(content(call("move-objects", R"j({"dxMm":8})j")), R"j({"error":"layer locked"})j");
  // Only a boolean false marks a failure. The string "false" does not, so the result passes
  // through unchanged.
  cad.push_result(j(R"j({"success":"false","moved":1})j"));
  EXPECT_EQ(content(call("move-objects", R"j({"dxMm":9})j")), R"j({"success":"false","moved":1})j");
  EXPECT_TRUE(state.mutation_ran);

  cad.script_refusal = "forbidden pattern";
  EXPECT_EQ(content(call("execute-script", R"j({"language":"autolisp","code":"(x)","justification":"j"})j")),
            R"j({"error":"forbidden pattern"})j");
  cad.script_refusal.reset();
  // The send itself succeeds with a pending answer; the failure comes from reading the script's
  // result afterwards, and its text replaces that answer.
  cad.script_result_error = "AutoCAD script result reader failed: timeout";
  cad.push_result(j(R"j({"pending":true})j"));
  auto script = call("execute-script", R"j({"language":"autolisp","code":"(y)","justification":"j"})j");
  EXPECT_EQ(script.kind, Kind::tool_result);
  EXPECT_EQ(content(script), R"j({"error":"AutoCAD script result reader failed: timeout"})j");
  // Seven calls were made above, yet the totals are 6 and 5, so neither is a plain count of calls.
  // Adding a case above means working out both again.
  EXPECT_EQ(usage.tool_calls, 6u);
  EXPECT_EQ(state.verification_failures, 5u);
}

TEST_F(Execution, LayerDisplayExpectationIsVerifiedByTheNextListing) {
  cad.push_result(j(R"j({"ok":true})j"));
  // Empty states are fine together with showAll:true. The successful call is not taken as proof:
  // it leaves an expectation that the next query-layers result has to meet.
  call("apply-layer-visibility", R"j({"showAll":true,"states":[]})j");
  ASSERT_TRUE(state.pending_layer_display);
  EXPECT_EQ(state.pending_layer_display->kind, LayerDisplayExpectation::Kind::all_visible);

  // B is still hidden, so the listing is turned into an error. The expectation stays pending,
  // which lets a later listing settle it.
  cad.push_result(j(R"j({"items":[{"name":"A","visible":true},{"name":"B","visible":false}],"count":2})j"));
  auto failed = call("query-layers", "{}");
  EXPECT_EQ(std::string(failed.content.at("reason").as_string()), "layer_display_verification_failed");
  EXPECT_TRUE(state.pending_layer_display);

  cad.push_result(j(R"j({"items":[{"name":"A","visible":true}],"count":1})j"));
  call("query-layers", R"j({"x":1})j");
  EXPECT_FALSE(state.pending_layer_display);

  cad.push_result(j(R"j({"ok":true})j"));
  // Names are trimmed and compared without case, keeping the first spelling: " A ", "a" and "B"
  // become A and B.
  call("isolate-layer-colors", R"j({"layers":[" A ","a","B"],"filters":[]})j");
  ASSERT_TRUE(state.pending_layer_display);
  EXPECT_EQ(state.pending_layer_display->layers, (std::vector<std::string>{"A", "B"}));
  cad.push_result(j(R"j({"ok":true})j"));
  call("isolate-layer-colors", R"j({"layers":["C"],"filters":[{"colorIndex":1}]})j");
  EXPECT_EQ(state.pending_layer_display->layers, (std::vector<std::string>{"A", "B"}));  // kept: no new expectation

  // Events 0 and 1 belong to the visibility call. The listing after it reports under the verify
  // stage because an expectation was pending.
  auto ev = event_summary();
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[2], "verify:started:null");
  EXPECT_EQ(ev[3], R"j(verify:failed:{"message":"query-layers 결과가 요청한 레이어 표시 상태와 정확히 일치하지 않아 작업을 완료하지 않았다."})j");
}

TEST_F(Execution, FingerprintStepDataAndCompactedResult) {
  json::array items;
  // Twelve layers exceed what the step event shows: it reports the full count of 12 but only five
  // candidates. The list is also nested under "result", and the step data still finds it.
  for (int i = 0; i < 12; ++i) items.push_back(json::object{{"name", "L" + std::to_string(i)}, {"suggestedRole", "wall"}, {"confidence", 0.5}});
  json::object r;
  r["result"] = json::object{{"items", items}};
  // Large enough to force compaction. The string is cut to 600 bytes plus a three-byte tail, while
  // the 12 short items survive.
  r["blob"] = std::string(70000, 'z');
  cad.push_result(r);
  auto out = call("analyze-layer-fingerprints", "{}");
  auto ev = f.events();
  ASSERT_EQ(ev.size(), 2u);
  const auto& data = ev[1].payload.at("data").as_object();
  EXPECT_EQ(data.at("layerCount").to_number<int>(), 12);
  EXPECT_EQ(data.at("candidates").as_array().size(), 5u);
  EXPECT_EQ(ev[1].payload.at("stage").as_string(), "fingerprint");
  // The model gets the whole result, compacted.
  EXPECT_EQ(out.content.at("result").at("items").as_array().size(), 12u);
  EXPECT_EQ(out.content.at("blob").as_string().size(), 600u + 3u);
}

TEST_F(Execution, ApprovedObjectDisplayIsConfirmedFromTheResult) {
  state.object_display_requested = true;
  state.approved_object_ids = {"1A", "2B"};
  state.approved_targets_present = true;
  // Both objects were requested but the plug-in reports only 1A, so the display is not accepted as
  // applied and can be tried again. Ids match whatever their case or order.
  cad.push_result(j(R"j({"objectIds":["1A"],"count":1})j"));
  auto k3 = call("isolate-objects", R"j({"ids":["1a","2b"]})j");
  ASSERT_TRUE(k3.content.is_object()) << content(k3);
  ASSERT_TRUE(k3.content.as_object().contains("reason")) << content(k3);
  EXPECT_EQ(std::string(k3.content.at("reason").as_string()), "object_display_not_applied");
  EXPECT_FALSE(state.approved_display_applied);
  cad.push_result(j(R"j({"objectIds":["1A","2B"],"count":2})j"));
  auto shown = call("isolate-objects", R"j({"ids":["2b","1a"]})j");
  EXPECT_EQ(content(shown), R"j({"objectIds":["1A","2B"],"count":2})j");
  EXPECT_TRUE(state.approved_display_applied);
  // Any further display change is refused.
  EXPECT_EQ(std::string(call("unisolate-objects", "{}").content.at("reason").as_string()), "object_display_already_applied");
}

TEST_F(Execution, AcceptedQueriesGrowTheVerifiedTargets) {
  state.object_display_requested = true;
  state.approved_block_names = {"CHAIR-01"};
  state.approved_targets_present = true;
  // totalMatched says 2 but only one row came back, so the expansion is incomplete even though
  // both truncation flags are false. Nothing from it is recorded.
  cad.push_result(j(R"j({"rows":[{"blockName":"CHAIR-01","layer":"F","handle":"2F"}],"totalMatched":2,"truncated":false,"scanIncomplete":false})j"));
  auto k1 = call("query-block-instances", R"j({"blockName":"chair-01","limit":2000})j");
  EXPECT_EQ(std::string(k1.content.at("reason").as_string()), "incomplete_block_expansion");
  EXPECT_TRUE(state.queried_block_names.empty());

  // The same data wrapped in "data", now with both rows. The two spellings of the block give one
  // recorded name, and the handles come out as 1A, 2F although the rows listed 2F first.
  cad.push_result(j(R"j({"data":{"rows":[{"blockName":"CHAIR-01","layer":"F","handle":"2F"},{"blockName":"chair-01","layer":"F","handle":"1A"}],"totalMatched":2,"truncated":false,"scanIncomplete":false}})j"));
  call("query-block-instances", R"j({"limit":2000,"blockName":"CHAIR-01"})j");
  EXPECT_EQ(state.queried_block_names, std::vector<std::string>{"CHAIR-01"});
  EXPECT_EQ(state.block_instance_handles, (std::vector<std::string>{"1A", "2F"}));

  AgentVerificationState inv;
  inv.object_display_requested = true;
  inv.object_investigation_required = true;
  inv.investigation_terms = {"chair"};
  // Replacing the whole state drops the handles gathered above, so the 3C checked below can only
  // come from the next query.
  state = inv;
  // One untruncated page from offset 0 covers the single match, which is enough to finish the
  // investigation. Its candidate then becomes the approved target, recorded by handle.
  cad.push_result(j(R"j({"scanTruncated":false,"truncated":false,"totalMatched":1,
      "semanticQuery":{"offset":0,"terms":["chair"],"total":1,"matched":1},
      "semanticCandidates":[{"layer":"F","queryMatches":["chair"],"type":"BlockReference","kind":"entity","blockName":"CHAIR-01","handle":"3C","id":"3c"}]})j"));
  call("query-entities", R"j({"types":["BlockReference"],"limit":80,"offset":0,"spaceMode":"model","queryTerms":["chair"]})j");
  EXPECT_TRUE(state.object_investigation_done);
  EXPECT_TRUE(state.approved_targets_present);
  EXPECT_EQ(state.block_instance_handles, std::vector<std::string>{"3C"});
}

}  // namespace
}  // namespace vq::agent
