/*
 * Carries one tool call of a run from the model's request to the result the model reads back. A
 * chain of checks can refuse the call before the CAD program is reached; a call that passes is
 * sent under its own request id, and its answer must then hold up against what the run expects.
 * Collected handles, approved targets and the pending layer display are updated only after those
 * checks, and later calls are judged against them. Refusals before execution return an error
 * alone, while failures after it also emit a failed step and raise verification_failures.
 */
#include "agent/run/execution.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "agent/prompt.hpp"
#include "agent/run/result_readers.hpp"
#include "cad/listing.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

constexpr std::string_view kEmptyTargetsTail =
    "는 빈 대상 배열로 실행하지 않았다. 실제 semanticCandidates가 없으면 이 도구를 다시 호출하지 말고 respond로 신뢰할 수 "
    "있는 대상을 찾지 못했다고 설명하라.";
constexpr std::string_view kScriptNeedsJustification =
    "execute-script에는 justification(기존 도구로 불가한 이유)이 필요합니다. justification을 채워 다시 호출하거나 다른 "
    "도구를 사용하세요.";
constexpr std::string_view kLayerVisibilityNeedsStates =
    "apply-layer-visibility는 showAll:true 또는 비어 있지 않은 states가 필요하다. 특정 레이어만 표시하려면 "
    "isolate-layer-colors를 사용하라.";
constexpr std::string_view kDestructiveNeedsConfirmation =
    "파괴적 작업은 사용자 확인이 필요하다. respond 도구로 대상과 개수를 요약하고 사용자에게 '확인'이라고 답해 달라고 "
    "요청하라.";
constexpr std::string_view kBulkChangeNeedsConfirmation =
    "대량 변경(모든/전체 대상)입니다. respond 도구로 대상 범위와 예상 개수를 요약하고 사용자에게 '확인'이라고 답해 달라고 "
    "요청하라.";
constexpr std::string_view kBulkCreationNeedsConfirmation =
    "대량 생성입니다. respond 도구로 생성 계획(종류·개수·위치 범위)을 요약하고 사용자에게 '확인'이라고 답해 달라고 "
    "요청하라.";
constexpr std::string_view kToolReportedFailure = "도구가 실패를 반환했습니다(success:false).";
constexpr std::string_view kBlockQueryUnverified =
    "블록 인스턴스 조회가 잘렸거나 totalMatched·blockName·handle 전체 계약과 일치하지 않아 실행 대상으로 승인하지 않았다.";
constexpr std::string_view kEntityQueryUnverified =
    "query-entities 결과가 request-local 검색어·전체 matched 수·handle·scan 완전성 계약과 일치하지 않아 실행 대상으로 "
    "승인하지 않았다.";
constexpr std::string_view kDisplayNotConfirmed =
    "CAD가 승인된 locator 전체를 적용했다는 정확한 ID 증거를 반환하지 않아 객체 표시를 성공으로 처리하지 않았다.";
constexpr std::string_view kLayerStateMismatch = "query-layers 결과가 요청한 레이어 표시 상태와 정확히 일치하지 않아 작업을 완료하지 않았다.";
constexpr std::string_view kLayerTargetUnclear = "레이어 표시 호출의 목표 상태를 안전하게 해석할 수 없어 검증 없는 성공으로 처리하지 않았다.";
constexpr std::string_view kStopAfterUnknownOutcome =
    "Do not call another executable CAD tool. Respond with the uncertainty and ask the user to verify the model state.";
// Offered earlier in the run but not in this turn: the turn's gates decide.
constexpr std::string_view kNotOfferedTail = "는 이번 단계에 제공되지 않은 도구다. 이번 단계에 제공된 도구만 사용하라.";

constexpr std::string_view kOutcomeUnknownPrefix = "OUTCOME_UNKNOWN:";
// Sixty-four is still allowed; the 65th item asks for confirmation.
constexpr std::size_t kBulkCreationLimit = 64;
constexpr std::size_t kMaxStepLayers = 50;
constexpr std::size_t kFingerprintSummaries = 5;

// Display tools that name objects by id. Layer display tools are left out: they are confirmed by a
// later query-layers instead of by their own result.
bool is_target_display_tool(std::string_view tool) {
  return tool == "focus-buckets" || tool == "select-objects" || tool == "isolate-objects" ||
         tool == "select-elements" || tool == "isolate-elements";
}

bool is_empty_array(const json::value* v) { return v && v->is_array() && v->get_array().empty(); }

json::object error_only(std::string_view text) {
  json::object o;
  o["error"] = text;
  return o;
}

ToolCallOutcome result(json::value v) { return {ToolCallOutcome::Kind::tool_result, std::move(v)}; }

// Rules that well-formed arguments can still break. focus-buckets carries its objects in targets,
// the other four tools in ids. Returns nothing when the call may go on.
std::optional<json::object> check_preconditions(ToolCallContext& ctx, std::string_view tool, const json::value& args) {
  if ((tool == "focus-buckets" && is_empty_array(json_member(args, "targets"))) ||
      ((tool == "select-objects" || tool == "isolate-objects" || tool == "select-elements" ||
        tool == "isolate-elements") &&
       is_empty_array(json_member(args, "ids")))) {
    return tool_call_refusal(std::string(tool) + std::string(kEmptyTargetsTail), "empty_targets");
  }
  if (tool == "execute-script") {
    if (auto refusal = ctx.cad.check_script_code(ctx.platform, tool, args)) return error_only(*refusal);
    const auto* j = json_member(args, "justification");
    if (!j || !j->is_string() || text::trim(j->get_string()).empty()) return error_only(kScriptNeedsJustification);
  }
  if (tool == "apply-layer-visibility") {
    const auto* show_all = json_member(args, "showAll");
    const auto* states = json_member(args, "states");
    // showAll:false alone is not enough: it names no layer whose state should change.
    const bool ok = (show_all && show_all->is_bool() && show_all->get_bool()) ||
                    (states && states->is_array() && !states->get_array().empty());
    if (!ok) return tool_call_refusal(kLayerVisibilityNeedsStates, "empty_layer_states");
  }
  return std::nullopt;
}

// Numbers above the limit in any JSON spelling: 65, 65.0 or "65".
bool count_above_limit(const json::value& v) {
  double n = 0;
  if (v.is_int64()) {
    n = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    n = static_cast<double>(v.get_uint64());
  } else if (v.is_double()) {
    n = v.get_double();
  } else if (v.is_string()) {
    std::string_view s = text::trim(v.get_string());
    // from_chars takes no plus sign, and the whole text must be used up: "+65" is above the limit,
    // while "65 walls" is no number and counts as not above.
    if (s.starts_with('+')) s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
  } else {
    return false;
  }
  return std::isfinite(n) && n > static_cast<double>(kBulkCreationLimit);
}

// Three holds, each tied to its own state: delete_confirmed for deletions and destructive scripts,
// bulk_unconfirmed for changes to the whole drawing, confirmation_given for large creations. Each
// leaves confirmation_requested set in the run state and returns before the CAD program is
// reached.
std::optional<json::object> confirmation_hold(ToolCallContext& ctx, const AgentToolSpec& spec, const json::value& args) {
  auto& s = ctx.state;
  const std::string_view tool = spec.name;
  if (!s.delete_confirmed && (spec.destructive || (tool == "execute-script" && detect_destructive_script(args)))) {
    s.confirmation_requested = true;
    return error_only(kDestructiveNeedsConfirmation);
  }
  if (s.bulk_unconfirmed && is_mutating_tool_name(tool) && !is_display_tool_name(tool)) {
    s.confirmation_requested = true;
    return error_only(kBulkChangeNeedsConfirmation);
  }
  if (!s.confirmation_given && is_bulk_creation(tool, args)) {
    s.confirmation_requested = true;
    return error_only(kBulkCreationNeedsConfirmation);
  }
  return std::nullopt;
}

json::value success_step_data(std::string_view stage, std::string_view tool, const json::value& args,
                              const json::value& r) {
  if (stage == "fingerprint") {
    boost::system::error_code ec;
    const json::value* items = r.find_pointer("/result/items", ec);
    if (!items) items = json_member(r, "items");
    if (!items || !items->is_array()) return json::object();
    json::object data;
    data["candidates"] = read_layer_fingerprints(items->get_array(), kFingerprintSummaries);
    // Counts every item, while the candidates are read with a limit of five: 12 layers give
    // layerCount 12.
    data["layerCount"] = items->get_array().size();
    return data;
  }
  if (is_display_tool_name(tool)) {
    json::array layers;
    if (const auto* l = json_member(args, "layers"); l && l->is_array()) {
      const auto& arr = l->get_array();
      layers = json::array(arr.begin(), arr.begin() + static_cast<std::ptrdiff_t>(std::min(arr.size(), kMaxStepLayers)));
    }
    json::value target_count = nullptr;
    // Explicit ids win over layers; with neither, targetCount stays null, which is different from
    // zero.
    if (const auto* ids = json_member(args, "ids"); ids && ids->is_array()) {
      target_count = ids->get_array().size();
    } else if (!layers.empty()) {
      target_count = layers.size();
    }
    const auto* show_all = json_member(args, "showAll");
    json::object data;
    data["layers"] = std::move(layers);
    data["targetCount"] = std::move(target_count);
    data["showAll"] = show_all ? *show_all : json::value(nullptr);
    return data;
  }
  return json::object();
}

// Serves query-entities as well as block expansion: both kinds of handle end up in
// block_instance_handles.
void add_collected_ids(AgentVerificationState& s, const std::vector<std::string>& handles) {
  auto& ids = s.block_instance_handles;
  ids.insert(ids.end(), handles.begin(), handles.end());
  // unique drops only neighbours, so the sort has to come first; the list stays sorted and free of
  // duplicates however often a query is repeated.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The message a failed result reports, or the fixed text.
std::string reported_failure(const json::object& r) {
  // The first key with text that is not blank wins, so an empty error gives way to a filled
  // message.
  for (std::string_view key : {"error", "message", "detail", "reason", "errorMessage"}) {
    const auto* v = r.if_contains(key);
    if (v && v->is_string() && !text::trim(v->get_string()).empty()) return std::string(text::trim(v->get_string()));
  }
  return std::string(kToolReportedFailure);
}

// Either flag being false is enough, even beside a true one. Only a boolean counts, and a result
// that is not an object reports no failure, so the caller may use get_object once this returns
// true.
bool reports_failure(const json::value& r) {
  const auto* o = r.if_object();
  if (!o) return false;
  for (std::string_view key : {"success", "ok"}) {
    const auto* v = o->if_contains(key);
    if (v && v->is_bool() && !v->get_bool()) return true;
  }
  return false;
}

// Appends the names `into` lacks (ASCII case ignored, the first spelling
// kept), in one pass however many thousand layers a drawing lists.
template <typename Rows, typename Name>
void add_missing_names(std::vector<std::string>& into, const Rows& rows, Name name) {
  std::unordered_set<std::string> have;
  for (const auto& n : into) have.insert(text::ascii_lower(n));
  // insert also remembers the row's own name, so two rows that differ only in case add one entry.
  for (const auto& row : rows)
    if (have.insert(text::ascii_lower(name(row))).second) into.emplace_back(name(row));
}

// The drawing's rows the run lists: a canvas action may name them as it may
// the rows the screen sent (only while no object evidence bounds it).
void take_listed_rows(AgentVerificationState& s, std::string_view tool, const json::value& r) {
  if (tool == "query-buckets") {
    if (auto listed = cad::read_bucket_listing(r))
      add_missing_names(s.evidence_ids.bucket_ids, *listed, [](const cad::ListedBucket& b) -> const std::string& { return b.id; });
  } else if (tool == "query-layers") {
    if (auto listed = cad::read_layer_listing(r))
      add_missing_names(s.evidence_ids.layer_names, *listed, [](const cad::ListedLayer& l) -> const std::string& { return l.name; });
  }
}

}  // namespace

bool is_bulk_creation(std::string_view tool, const json::value& arguments) {
  const bool creation = tool.starts_with("create-") || tool.starts_with("place-") || tool == "extrude-curve" ||
                        tool == "push-pull";
  const auto* o = arguments.if_object();
  if (!creation || !o) return false;
  for (const auto& kv : *o) {
    // Looks at every top-level array in the arguments, so one outline with 65 points counts just
    // like 65 objects.
    if (kv.value().is_array() && kv.value().get_array().size() > kBulkCreationLimit) return true;
  }
  const auto* count = o->if_contains("count");
  return count && count_above_limit(*count);
}

// Derives from the arguments what a later query-layers must show. Three outcomes: an expectation,
// invalid (the caller refuses the call), or neither, which means there is nothing to confirm.
// Tools not named here get neither.
LayerExpectationRead read_layer_display_expectation(std::string_view tool, const json::value& args) {
  using Kind = LayerDisplayExpectation::Kind;
  LayerExpectationRead out;
  if (tool == "set-layer-visibility") {
    const auto* name = json_member(args, "layerName");
    const auto* visible = json_member(args, "isVisible");
    if (!name || !name->is_string() || text::trim(name->get_string()).empty() || !visible || !visible->is_bool()) {
      out.invalid = true;
      return out;
    }
    out.expectation = LayerDisplayExpectation{
        Kind::layer_states, {{std::string(text::trim(name->get_string())), visible->get_bool()}}, {}};
    return out;
  }
  if (tool == "apply-layer-visibility") {
    const auto* show_all = json_member(args, "showAll");
    if (show_all && show_all->is_bool() && show_all->get_bool()) {
      out.expectation = LayerDisplayExpectation{Kind::all_visible, {}, {}};
      return out;
    }
    const auto* states = json_member(args, "states");
    std::vector<LayerStateItem> items;
    bool error = false;
    if (states && states->is_array()) {
      LayerVisibilityItems reader(states->get_array());
      while (auto item = reader.next(error)) items.push_back(std::move(*item));
    }
    // One bad entry spoils the whole list, and two entries for the same name could ask for
    // opposite states, so neither gives a target that can be checked.
    if (!states || !states->is_array() || error || items.empty() || has_duplicate_names_ignore_case(items)) {
      out.invalid = true;
      return out;
    }
    out.expectation = LayerDisplayExpectation{Kind::layer_states, std::move(items), {}};
    return out;
  }
  if (tool == "isolate-layer-colors") {
    const auto* layers = json_member(args, "layers");
    if (!args.is_object() || !layers || !layers->is_array() ||
        std::any_of(layers->get_array().begin(), layers->get_array().end(),
                    [](const json::value& v) { return !v.is_string(); })) {
      out.invalid = true;
      return out;
    }
    const auto& arr = layers->get_array();
    if (arr.empty()) return out;
    const auto* filters = json_member(args, "filters");
    const bool blank = std::any_of(arr.begin(), arr.end(),
                                   [](const json::value& v) { return text::trim(v.get_string()).empty(); });
    // With a blank name or with filters in play the call still runs, but no later query-layers is
    // held against it.
    if (blank || (filters && !is_empty_array(filters))) return out;
    std::vector<std::string> names;
    for (const auto& v : arr) find_name_ignore_case(names, text::trim(v.get_string()));
    out.expectation = LayerDisplayExpectation{Kind::only_layers, {}, std::move(names)};
    return out;
  }
  return out;
}

// Refusals come back as ordinary tool results, so the model can read the reason and choose another
// call; only the loop guard and an unknown outcome use a kind of their own.
awaitable<ToolCallOutcome> execute_agent_tool_call(ToolCallContext& ctx, const AgentToolCall& call) {
  const std::string& tool = call.name;
  const json::value& args = call.arguments;
  auto& s = ctx.state;

  // 1. Pre-execution: nothing here reaches the CAD program or counts.
  auto spec_it = std::find_if(ctx.tools.begin(), ctx.tools.end(), [&](const AgentToolSpec& t) { return t.name == tool; });
  if (spec_it == ctx.tools.end()) {
    co_return result(error_only("존재하지 않는 도구입니다: " + tool + ". 제공된 도구만 사용하세요."));
  }
  const AgentToolSpec& spec = *spec_it;
  // A gated tool the turn did not offer (a script, a delete) must not run
  // just because another turn offered it.
  if (std::none_of(ctx.offered.begin(), ctx.offered.end(), [&](const AgentToolSpec* t) { return t->name == tool; })) {
    co_return result(tool_call_refusal(tool + std::string(kNotOfferedTail), "tool_not_offered"));
  }
  if (auto refusal = check_tool_call_arguments(spec, args)) co_return result(error_only(*refusal));
  if (auto refusal = check_preconditions(ctx, tool, args)) co_return result(std::move(*refusal));
  // Read before the call: an unreadable target state must not change the drawing first.
  const LayerExpectationRead layer_expectation = read_layer_display_expectation(tool, args);
  if (layer_expectation.invalid) {
    co_return result(tool_call_refusal(kLayerTargetUnclear, "invalid_layer_display_expectation"));
  }
  if (auto hold = confirmation_hold(ctx, spec, args)) co_return result(std::move(*hold));
  if (auto refusal = verify_agent_tool_call(s, tool, args)) co_return result(std::move(*refusal));
  // Placed last, so calls refused above never reach the repeat guard.
  if (check_tool_call_repeat(ctx.guard, tool, args)) co_return ToolCallOutcome{ToolCallOutcome::Kind::loop_guard_tripped, nullptr};

  // 2. Execution.
  const std::string_view stage = agent_step_stage_for_tool(tool, s.mutation_ran || s.pending_layer_display.has_value());
  json::value risk = nullptr;
  if (spec.risk == 2) risk = json::object{{"risk", "high"}};
  emit_agent_step(ctx.steps, stage, "started", tool, std::move(risk));

  const std::string& task = ctx.steps.task;
  // tool_calls is raised only after the call, so a task "r7" with two finished calls uses "r7-t2".
  // The next call gets "r7-t3" even when this one fails, which keeps the ids apart.
  const std::string request_id = task + "-t" + std::to_string(ctx.usage.tool_calls);
  // Recorded before the request goes out and cleared once it is over, so the registry holds the
  // request id while the call is awaited.
  co_await ctx.registry.record_active_cad_request(task, ctx.platform, request_id);
  std::optional<json::value> answer;
  std::string bridge_error;
  try {
    answer = co_await ctx.cad.execute_tool(ctx.platform, ctx.client_id, tool, args, spec.timeout_seconds, request_id);
  } catch (const Error& e) {
    // The text is kept and dealt with later, so a bridge error takes the same path through
    // clearing and counting as an answer does.
    bridge_error = e.what();
  }
  co_await ctx.registry.clear_active_cad_request(task);
  ++ctx.usage.tool_calls;

  // Only for calls that have run: the step already announced as started is closed with a failed
  // event, and verification_failures counts it. With a reason the model gets a coded refusal,
  // without one the text alone.
  auto fail = [&](std::string text, std::optional<std::string_view> reason = std::nullopt) {
    json::object data;
    data["message"] = text;
    emit_agent_step(ctx.steps, stage, "failed", tool, std::move(data));
    ++s.verification_failures;
    return result(reason ? tool_call_refusal(text, *reason) : error_only(text));
  };

  if (!answer) {
    std::string t = sanitize_text_for_model(bridge_error);
    // Called before the prefix test, so an unknown outcome also emits its failed step and counts
    // as a failure.
    auto out = fail(t);
    if (t.size() >= kOutcomeUnknownPrefix.size() && t.starts_with(kOutcomeUnknownPrefix)) {
      json::object unknown;
      unknown["code"] = "OUTCOME_UNKNOWN";
      // The change may already be in the drawing, and a second try could apply it twice.
      unknown["retryable"] = false;
      unknown["error"] = t;
      unknown["instruction"] = kStopAfterUnknownOutcome;
      co_return ToolCallOutcome{ToolCallOutcome::Kind::outcome_unknown, std::move(unknown)};
    }
    co_return out;
  }
  json::value r = std::move(*answer);
  // The first answer of a script may only stand for a result still to be read; the failure test
  // below must see the final one.
  if (tool == "execute-script") {
    std::string script_error;
    try {
      r = co_await ctx.cad.read_script_result(ctx.platform, tool, std::move(r));
    } catch (const Error& e) {
      script_error = e.what();
    }
    if (!script_error.empty()) co_return fail(sanitize_text_for_model(script_error));
  }
  if (reports_failure(r)) co_return fail(sanitize_text_for_model(reported_failure(r.get_object())));

  // 3. Acceptance checks: the tool has run, but its result must prove the step.
  std::optional<std::pair<std::string, std::vector<std::string>>> expanded_block;
  // Only for approved blocks; other block queries pass on as plain lookups. The handles wait in
  // expanded_block until every check has passed.
  if (tool == "query-block-instances" &&
      find_approved_block_name(args, s.approved_block_names, s.investigation_layers)) {
    const auto* b = json_member(args, "blockName");
    std::string block = b && b->is_string() ? std::string(b->get_string()) : std::string();
    auto handles = read_query_rows_result(r, block, s.investigation_layers);
    if (!handles) co_return fail(std::string(kBlockQueryUnverified), "incomplete_block_expansion");
    expanded_block.emplace(std::move(block), std::move(*handles));
  }
  std::optional<InvestigationOutcome> investigation;
  // Only required investigations are held to this contract; once one is accepted, query-entities
  // is a plain lookup. An overflow is accepted and recorded further down, only a mismatch fails.
  if (tool == "query-entities" && s.object_investigation_required && !s.object_investigation_done) {
    investigation = read_query_entities_result(r, args, s.investigation_terms, s.investigation_layers);
    if (investigation->kind == InvestigationOutcome::Kind::mismatch) {
      co_return fail(std::string(kEntityQueryUnverified), "incomplete_object_investigation");
    }
  }
  // Without an object display request the result need not prove itself here, but it is read again
  // below before the display is marked as applied.
  if (is_target_display_tool(tool) && s.object_display_requested && !read_display_tool_result(s, tool, r)) {
    co_return fail(std::string(kDisplayNotConfirmed), "object_display_not_applied");
  }
  bool layers_confirmed = false;
  // A mismatch leaves the pending expectation in place, so a later query-layers is tested against
  // it again.
  if (tool == "query-layers" && s.pending_layer_display) {
    if (!read_layer_list_result(*s.pending_layer_display, r)) {
      co_return fail(std::string(kLayerStateMismatch), "layer_display_verification_failed");
    }
    layers_confirmed = true;
  }

  // 4. Success.
  emit_agent_step(ctx.steps, stage, "succeeded", tool, success_step_data(stage, tool, args, r));
  if (is_mutating_tool_name(tool) && !is_display_tool_name(tool)) s.mutation_ran = true;
  if (layers_confirmed) s.pending_layer_display.reset();
  if (s.widen_evidence_with_drawing) take_listed_rows(s, tool, r);
  // Replaces an older expectation: only the latest display call has to be confirmed.
  if (layer_expectation.expectation) s.pending_layer_display = layer_expectation.expectation;
  if (expanded_block) {
    if (!contains_name_ignore_case(s.queried_block_names, expanded_block->first)) {
      s.queried_block_names.push_back(expanded_block->first);
    }
    add_collected_ids(s, expanded_block->second);
  }
  if (investigation) {
    // Done even when no handle was found; approved targets are marked present only if there is at
    // least one.
    s.object_investigation_done = true;
    if (investigation->kind == InvestigationOutcome::Kind::overflow) s.block_candidate_overflow = true;
    if (!investigation->handles.empty()) {
      add_collected_ids(s, investigation->handles);
      s.approved_targets_present = true;
    }
  }
  // Marks the display as applied only if the call still fits the run's state and the result shows
  // it, whether or not the user asked for an object display.
  if (is_target_display_tool(tool) && !verify_agent_tool_call(s, tool, args) && read_display_tool_result(s, tool, r)) {
    s.approved_display_applied = true;
  }
  // The checks above read the full result; only what goes back to the model is compacted.
  std::size_t budget = kToolResultBudget;
  co_return result(compact_tool_result_json(r, 0, budget));
}

}  // namespace vq::agent
