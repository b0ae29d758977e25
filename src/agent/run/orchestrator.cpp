/*
 * Takes one request through intake, targeting and a model slot, then alternates model calls and
 * tool calls until something ends the run. Each round sends the accumulated `run.messages`, and
 * tool replies are appended there so that the next round sees them. `run.verification` is the
 * shared gate: tool execution receives it, and `owed` reads it to decide whether an answer may go
 * out. Answers and cancels return from inside the loop, while limits and unconfirmed outcomes set
 * `stop` and leave through `finish_agent_run`.
 */
#include "agent/run/orchestrator.hpp"

#include "agent/model_slots.hpp"
#include "agent/prompt.hpp"
#include "agent/request_intent.hpp"
#include "agent/canvas/canvas_actions.hpp"
#include "agent/run/execution.hpp"
#include "agent/run/finish.hpp"
#include "agent/run/formatting.hpp"
#include "agent/run/intake.hpp"
#include "agent/run/targeting.hpp"
#include "agent/canvas/targeting_hints.hpp"
#include "agent/canvas/tool_schemas.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

constexpr std::string_view kDisplayCheckOwed =
    "레이어 표시 변경 후 query-layers 검증이 필요하다. 실제 visible 상태를 확인한 뒤 respond하라.";
constexpr std::string_view kDisplayCheckFollowUp =
    "레이어 표시 변경의 실제 CAD 상태 검증이 남아 있다. query-layers를 호출해 결과를 확인한 뒤에만 respond하라.";
constexpr std::string_view kBudgetSpent = "도구 호출 예산을 모두 사용했습니다. respond로 결론을 내리세요.";

// The respond tool is appended last whatever was chosen, so the model can answer even when
// `chosen` is empty. A tool whose schema yields no cleaned parameters is sent without the
// "parameters" key.
json::array tool_definitions(const std::vector<const AgentToolSpec*>& chosen) {
  json::array defs;
  for (const auto* t : chosen) {
    json::object d;
    d["name"] = t->name;
    d["description"] = t->description;
    if (auto parameters = clean_tool_parameters(t->name, t->input_schema)) d["parameters"] = std::move(*parameters);
    defs.emplace_back(std::move(d));
  }
  defs.emplace_back(build_respond_tool());
  return defs;
}

// What a run still owes before it may answer: nothing, or the refusal of a
// `respond` and the follow-up text after a plain answer.
struct Owed {
  json::object refusal;
  std::string follow_up;
};
// The first unmet duty wins, so the model is told of one at a time: investigation, then display of
// the approved targets, then the layer check.
std::optional<Owed> owed(const AgentVerificationState& s) {
  if (s.object_investigation_required && !s.object_investigation_done) {
    auto hint = build_object_investigation_hint(s);
    return Owed{json::object{{"error", hint}, {"reason", "object_investigation_required"}}, hint};
  }
  if (s.approved_targets_present && !s.approved_display_applied) {
    auto hint = build_approved_block_hint(s);
    return Owed{json::object{{"error", hint}, {"reason", "object_display_required"}}, hint};
  }
  if (s.pending_layer_display)
    return Owed{json::object{{"error", kDisplayCheckOwed}, {"reason", "display_verification_required"}},
                std::string(kDisplayCheckFollowUp)};
  return std::nullopt;
}

// `returned` is the number of actions before filtering and `actions` holds those kept, so 3
// returned and 1 kept reach the notice as 3 and 1. The text has to be built before `actions` is
// moved into the result.
json::object final_result(const AgentRunContext& run, std::string_view reply, std::size_t returned,
                          std::vector<json::object> actions) {
  const auto& s = run.verification;
  auto text = build_canvas_action_notice(reply, returned, actions.size(), run.canvas_action_mode);
  text = build_display_refusal_notice(text, s);
  std::optional<std::string_view> notice;
  if (!s.delete_confirmed && s.confirmation_requested) notice = "confirmRequired";
  return format_agent_run_result(run.steps.task, text, std::move(actions), false, run.usage, notice);
}

json::object cancelled_result(const AgentRunContext& run, std::optional<std::string_view> notice = std::nullopt) {
  return format_agent_run_result(run.steps.task, "", {}, true, run.usage, notice);
}

}  // namespace

awaitable<AgentResult<json::object>> run_software_agent(const AppPtr& app, AgentRunPorts& ports,
                                                        const SoftwareAgentRunInput& input) {
  using R = AgentResult<json::object>;
  if (auto bad = check_run_canvas_context(input.platform, input.canvas_context)) co_return agent_error<json::object>(*bad);

  AgentRunContext run;
  run.steps = AgentStepReporter{app, input.task_id, 0};
  run.platform = input.platform;
  run.client_id = input.client_id;
  IntakePorts intake{ports.cad, ports.list_clients};
  if (auto failed = co_await run_intake(run, input, intake)) co_return agent_error<json::object>(*failed);
  prepare_run_targets(run, input);
  run.messages.emplace_back(build_opening_message(run, input));

  // The slot is taken for the first candidate only, while each model call gets the whole list.
  // `slot` stays in scope to the end of the coroutine, so it is also held during the closing step.
  auto candidates = select_model_candidates();
  auto slot = co_await acquire_model_slot(ports.registry, candidates.front());
  if (!slot) co_return agent_error<json::object>(slot.error());

  AgentLoopGuard guard;
  // Declared outside the loop because the closing step reuses the prompt of the last round.
  std::string system_prompt;
  std::uint32_t iteration = 0;
  std::optional<std::string> stop;
  // Id of the tool call that tripped the loop guard and so has no reply in the history.
  std::optional<std::string> unanswered;
  const std::string& task = run.steps.task;

  while (!stop) {
    // Tested before the increment, so ten rounds run in full and the eleventh entry stops the run.
    if (iteration >= kIterationCap) {
      stop = std::string(kStopIterationCap);
      break;
    }
    ++iteration;
    ++run.usage.iterations;
    if (co_await ports.registry.is_agent_run_cancelled(task)) co_return R(cancelled_result(run));

    // Worked out again each round, because tool calls can change the verification state. The same
    // value feeds tool selection and the system prompt, which keeps the two in step.
    bool unlock = run.verification.verification_failures >= 2 || run.verification.script_requested;
    auto chosen = select_agent_tools(run.tools, run.request_lower, unlock);
    AgentModelCall call;
    call.candidates = candidates;
    call.tools = tool_definitions(chosen);
    system_prompt = build_agent_system_prompt(run.platform, chosen, run.locale, unlock);
    call.system_prompt = system_prompt;
    call.messages = run.messages;
    call.max_tokens = kAgentMaxTokens;
    // `model_calls` grows only after a successful call and a failed one ends the run, so the
    // charge is made once: 10 credits after the first call and still 10 after the fifth.
    bool billed = run.usage.model_calls == 0;
    if (billed) call.billable_action = "software_plan";

    emit_agent_step(run.steps, "plan", "started");
    auto answer = co_await call_agent_model(ports.model, call);
    if (!answer) {
      emit_agent_step(run.steps, "plan", "failed", std::nullopt,
                      json::object{{"message", sanitize_text_for_model(answer.error())}});
      co_return agent_error<json::object>(answer.error());
    }
    ++run.usage.model_calls;
    if (billed) run.usage.credits_charged += kBilledCredits;
    emit_agent_step(run.steps, "plan", "succeeded", std::nullopt, nullptr, billed);

    if (answer->tool_calls.empty()) {
      // The premature answer stays in the history, followed by the demand as a user message. The
      // retry uses up a round, so a model that keeps answering too early still meets the iteration
      // cap.
      if (auto o = owed(run.verification)) {
        run.messages.emplace_back(assistant_message(answer->content, {}));
        run.messages.emplace_back(user_message(o->follow_up));
        continue;
      }
      co_return R(final_result(run, text::trim(answer->content), 0, {}));
    }

    // Has to precede the tool messages below, which refer to its calls by id.
    run.messages.emplace_back(assistant_message(answer->content, answer->raw_tool_calls));
    for (const auto& tc : answer->tool_calls) {
      if (co_await ports.registry.is_agent_run_cancelled(task)) co_return R(cancelled_result(run));
      // Handled ahead of the budget test, so a spent budget cannot block the answer. An accepted
      // respond returns at once, and calls listed after it are not run.
      if (tc.name == kRespondTool) {
        if (auto o = owed(run.verification)) {
          // The refusal is the reply to this call; later calls in the same answer still run and
          // may settle what is owed.
          run.messages.emplace_back(build_chat_message(tc.id, o->refusal));
          continue;
        }
        auto parsed = parse_respond_actions(tc.arguments);
        // Counted before the filter takes the actions by move.
        const auto returned = parsed.actions.size();
        auto kept = filter_canvas_actions(std::move(parsed.actions), run.canvas_action_mode,
                                          run.verification.evidence_ids);
        emit_agent_step(run.steps, "done", "succeeded");
        co_return R(final_result(run, parsed.reply, returned, std::move(kept)));
      }
      // Once 16 calls are used, the call gets an error as its reply instead of being run. Each
      // such id is still answered, and the model can go on to respond.
      if (run.usage.tool_calls >= kToolCallBudget) {
        run.messages.emplace_back(build_chat_message(tc.id, json::object{{"error", kBudgetSpent}}));
        continue;
      }
      ToolCallContext ctx{ports.registry, ports.cad,  run.steps, run.platform, run.client_id,
                          run.tools,      chosen,     guard,     run.usage,    run.verification};
      auto outcome = co_await execute_agent_tool_call(ctx, tc);
      // No reply is appended here; the id is passed on through `unanswered`. The break leaves only
      // the inner loop, and `stop` then ends the outer one.
      if (outcome.kind == ToolCallOutcome::Kind::loop_guard_tripped) {
        stop = std::string(kStopLoopGuard);
        unanswered = tc.id;
        break;
      }
      run.messages.emplace_back(build_chat_message(tc.id, outcome.content));
      if (outcome.kind == ToolCallOutcome::Kind::outcome_unknown) {
        // A cancel took the tool back (its connection closed under it): the
        // run ends cancelled, still saying the CAD outcome is unconfirmed.
        if (co_await ports.registry.is_agent_run_cancelled(task))
          co_return R(cancelled_result(run, kStopOutcomeUnknown));
        // The remaining calls of this answer are not run once a CAD outcome is unconfirmed.
        stop = std::string(kStopOutcomeUnknown);
        break;
      }
    }
  }

  // `stop` is set on each path that gets here, because the loop otherwise ends by returning, so
  // the dereference is valid.
  ClosingInput closing{*stop,         unanswered,     run.steps,       run.usage,
                       run.messages,  ports.model,    candidates,      system_prompt,
                       kAgentMaxTokens, run.verification, run.canvas_action_mode, run.verification.evidence_ids};
  co_return co_await finish_agent_run(closing);
}

}  // namespace vq::agent
