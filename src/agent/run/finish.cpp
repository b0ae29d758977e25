/*
 * Closes a run that stopped without an answer, along one of two paths. choose_closing_text turns
 * an obligation still open in the state into a fixed sentence, which becomes the reply without a
 * model call. With nothing owed, finish_agent_run sends the conversation to the model once more
 * and builds the result from its respond call or, failing that, its plain text.
 */
#include "agent/run/finish.hpp"

#include "agent/canvas/canvas_actions.hpp"
#include "agent/run/formatting.hpp"
#include "util/text.hpp"

namespace vq::agent {

// The first match wins, so a state with both named_layer_missing and pending_layer_display yields
// the missing-layer notice.
std::optional<std::string> choose_closing_text(std::string_view stop_reason, const AgentVerificationState& s,
                                               CanvasActionMode mode) {
  // Tested before the state because the drawing may have changed, while the next text says the
  // screen was not changed.
  if (stop_reason == kStopOutcomeUnknown)
    return "CAD가 작업 결과를 확정하지 못했습니다. 추가 작업을 실행하지 않았으니 현재 도면 상태를 확인해 주세요.";
  if (s.object_investigation_required && !s.object_investigation_done)
    return "정확한 객체 메타데이터 조사를 완료하지 못해 화면을 변경하지 않았습니다.";
  if (s.named_layer_missing) return std::string(kNamedLayerMissingNotice);
  if (auto notice = unfound_display_target_notice(s)) return notice;
  if (s.approved_targets_present && !s.approved_display_applied)
    return "요청한 객체를 실제 CAD에 적용하지 못해 작업을 완료하지 않았습니다.";
  if (s.pending_layer_display) return "CAD의 실제 레이어 표시 상태를 검증하지 못해 작업을 완료하지 않았습니다.";
  if (s.hide_refused) return "요청한 객체를 정확히 숨길 수 있는 도구가 없어 반대 동작을 실행하지 않았습니다.";
  // The forced call is therefore reached only with mode none.
  if (mode != CanvasActionMode::none) return "캔버스 분류 작업을 적용하지 못해 완료하지 않았습니다.";
  return std::nullopt;
}

awaitable<AgentResult<json::object>> finish_agent_run(ClosingInput& in) {
  if (auto text = choose_closing_text(in.stop_reason, in.state, in.mode)) {
    emit_agent_step(in.steps, "done", "started");
    emit_agent_step(in.steps, "done", "failed");
    co_return format_agent_run_result(in.steps.task, *text, {}, false, in.usage, in.stop_reason);
  }
  // Chat models expect every tool call in the history to have an answer, so the held-back call
  // gets an error result before the next request.
  if (in.unanswered_call_id)
    in.messages.emplace_back(build_chat_message(
        *in.unanswered_call_id,
        json::object{{"error", "같은 도구 호출이 반복되어 중단했습니다. respond로 결론을 내리세요."}}));
  emit_agent_step(in.steps, "done", "started");

  AgentModelCall call;
  call.candidates = in.candidates;
  call.system_prompt = in.system_prompt;
  call.messages = in.messages;
  call.tools = json::array{build_respond_tool()};
  call.tool_choice = "required";
  call.max_tokens = in.max_tokens;
  auto answer = co_await call_agent_model(in.ports, call);
  // Counted before the error check, so a failed call shows in the usage too.
  ++in.usage.model_calls;

  if (!answer) {
    const std::string& error = answer.error();
    // Lack of credit ends the run as an error; other failures give a normal result with an empty
    // reply.
    if (error.starts_with(kCreditInsufficientPrefix)) co_return agent_error<json::object>(error);
    emit_agent_step(in.steps, "done", "failed");
    co_return format_agent_run_result(in.steps.task, "", {}, false, in.usage, in.stop_reason);
  }
  for (const auto& tc : answer->tool_calls) {
    if (tc.name != kRespondTool) continue;
    auto parsed = parse_respond_actions(tc.arguments);
    // Taken before the move empties the list: with 3 actions returned and 1 kept, the notice
    // builder gets 3 and 1.
    const auto returned = parsed.actions.size();
    auto actions = filter_canvas_actions(std::move(parsed.actions), in.mode, in.evidence);
    // The reply as it came, unless it would claim an action that was dropped.
    auto reply = build_canvas_action_notice(parsed.reply, returned, actions.size(), CanvasActionMode::none);
    emit_agent_step(in.steps, "done", "succeeded");
    co_return format_agent_run_result(in.steps.task, reply, std::move(actions), false, in.usage, in.stop_reason);
  }
  // Reached when the answer holds no respond call; its trimmed text serves as the reply, without
  // actions.
  emit_agent_step(in.steps, "done", "succeeded");
  co_return format_agent_run_result(in.steps.task, text::trim(answer->content), {}, false, in.usage,
                                    in.stop_reason);
}

}  // namespace vq::agent
