/*
 * Decides whether a tool call may go ahead under the run's AgentVerificationState, and provides
 * the tool-name and JSON comparisons this needs. verify_agent_tool_call is the gate: it applies
 * run-wide refusals first, then, for object display, compares the arguments with the approved
 * blocks, ids and buckets. Approved blocks have to be queried before their objects can be selected
 * or isolated, and display resets wait until targets are ready. The state is only read here; an
 * empty result lets the call pass, and a refusal carries a text and a reason code.
 */
#include "agent/run/verification.hpp"

#include <algorithm>

#include "agent/canvas/canvas_context.hpp"
#include "agent/canvas/targeting_hints.hpp"
#include "util/error.hpp"

namespace vq::agent {

namespace {

// These texts become the "error" member of a refusal; the separate reason code names the case.
constexpr std::string_view kHideUnsupported =
    "이 CAD에는 승인된 객체만 숨기는 공통 도구가 없어 화면 표시 도구를 실행하지 않았다. isolate/focus/showAll 같은 반대 "
    "동작도 허용하지 않는다.";
constexpr std::string_view kInvalidScope =
    "명시한 레이어가 현재 캔버스에 없거나 유효하지 않아 모델 전체로 확장하지 않았고 화면을 변경하지 않았습니다. `0`이 "
    "아닌 현재 도면의 정확한 레이어명을 지정해 다시 요청해 주세요.";
constexpr std::string_view kScriptForbidden =
    "승인된 객체 표시 요청에서는 스크립트가 locator allowlist와 결과 검증을 우회할 수 있어 실행하지 않았다.";
constexpr std::string_view kAlreadyApplied =
    "승인된 객체 표시가 이미 적용된 뒤의 추가 표시 변경은 결과를 되돌리거나 오염할 수 있어 차단했다.";
constexpr std::string_view kUnapprovedBlock = "object-evidence-data에 승인된 정확한 blockName만 조회할 수 있다.";
constexpr std::string_view kPreparationWithoutTargets =
    "정확히 승인된 표시 대상이 준비되기 전에는 전체 보기/격리 해제를 실행하지 않는다.";
constexpr std::string_view kSelectionMustReplace = "기존 선택 객체가 섞이지 않도록 clearExisting:false 선택은 차단했다.";
constexpr std::string_view kUnapprovedLocator =
    "객체 추론 증거에 승인된 전체 locator와 정확히 일치하지 않아 CAD 실행 전에 차단했다.";

// Exact names. During object display a tool listed here is refused unless a rule in
// verify_agent_tool_call lets it through, so a new display tool has to be added to be covered.
constexpr std::string_view kDisplayTools[] = {
    "select",           "clear-focus",      "focus-buckets",     "select-objects",       "isolate-objects",
    "zoom-to-objects",  "select-elements",  "isolate-elements",  "unisolate-objects",    "change-layer-color",
    "isolate-layer-colors", "set-layer-visibility", "apply-layer-visibility"};
// Matched at the start of the name, so "set-layer-visibility" is both a display tool and a
// mutating one. execute-script fits no prefix and is tested separately.
constexpr std::string_view kMutatingPrefixes[] = {"set-",  "create-", "delete-", "move-", "copy-",
                                                  "rotate-", "change-", "edit-",  "insert-", "rename-"};
constexpr std::string_view kScript = "execute-script";

// A missing member or one that is not a boolean counts as false.
bool is_true(const json::value* v) { return v && v->is_bool() && v->get_bool(); }

// Rejects extra keys but does not demand the listed ones; callers check the required members
// themselves.
bool has_only_keys(const json::object& o, std::initializer_list<std::string_view> keys) {
  return std::all_of(o.begin(), o.end(), [&](const auto& kv) {
    return std::find(keys.begin(), keys.end(), std::string_view(kv.key())) != keys.end();
  });
}

bool is_unsigned_equal(const json::value* v, std::uint64_t want) {
  if (!v) return false;
  auto u = json_unsigned(*v);
  return u && *u == want;
}

// apply-layer-visibility is a reset only with showAll set to true; any other use is judged as an
// ordinary display tool.
bool resets_display(std::string_view tool, const json::value& args) {
  if (tool == "clear-focus" || tool == "unisolate-objects") return true;
  return tool == "apply-layer-visibility" && is_true(json_member(args, "showAll"));
}

// Holds back a reset of the display until something approved is ready to be shown next, so the
// view is not opened up for nothing. Returns nothing when the reset may run.
std::optional<json::object> preparation_gate(const AgentVerificationState& s) {
  auto refuse = [] { return tool_call_refusal(kPreparationWithoutTargets, "object_preparation_without_targets"); };
  if (s.layer_range_overflow || s.block_candidate_overflow ||
      (s.object_investigation_required && !s.object_investigation_done)) {
    return refuse();
  }
  // Buckets can be focused directly, so they need no query first.
  if (!s.approved_bucket_targets.empty()) return std::nullopt;
  // A block name is not yet a set of objects. Until all approved blocks were queried, the id list
  // below would be incomplete.
  if (!s.approved_block_names.empty() && !all_approved_blocks_expanded(s)) return refuse();
  if (!merge_names_dedup_ignore_case(s).empty()) return std::nullopt;
  return refuse();
}

}  // namespace

json::object tool_call_refusal(std::string_view error, std::string_view reason) {
  json::object o;
  o["error"] = error;
  o["reason"] = reason;
  return o;
}

// Returns a pointer into v, valid only while v lives and is unchanged; null when v is not an
// object or lacks the key.
const json::value* json_member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// A non-negative number may be stored signed or unsigned, so both forms are accepted. Negative
// numbers and doubles, even 80.0, give nothing.
std::optional<std::uint64_t> json_unsigned(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

// Folds only A to Z, without the locale; all other bytes, such as those of Hangul, must be equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

bool contains_name_ignore_case(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ascii_iequal(n, name); });
}

bool is_display_tool_name(std::string_view name) {
  return std::find(std::begin(kDisplayTools), std::end(kDisplayTools), name) != std::end(kDisplayTools);
}

bool is_mutating_tool_name(std::string_view name) {
  if (name == kScript) return true;
  return std::any_of(std::begin(kMutatingPrefixes), std::end(kMutatingPrefixes),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// Lookup tools count as "verify" only while the run is verifying; the same tool called earlier is
// "execute". The fingerprint tool keeps its own stage in both cases.
std::string_view agent_step_stage_for_tool(std::string_view name, bool verifying) {
  if (name == "analyze-layer-fingerprints") return "fingerprint";
  if (verifying) {
    for (std::string_view p : {"query-", "list-", "get-", "measure-", "analyze-"}) {
      if (name.starts_with(p)) return "verify";
    }
  }
  return "execute";
}

// Compares as sets, ignoring order and ASCII case. Both directions are needed: ["A","a"] against
// ["a","b"] has equal sizes and passes the first loop, but "b" is missing in the second. Two empty
// lists match.
bool names_match_ignore_case(const json::array& values, const std::vector<std::string>& names) {
  if (values.size() != names.size()) return false;
  for (const auto& v : values) {
    if (!v.is_string() || !contains_name_ignore_case(names, v.get_string())) return false;
  }
  for (const auto& n : names) {
    bool found = std::any_of(values.begin(), values.end(),
                             [&](const json::value& v) { return ascii_iequal(v.get_string(), n); });
    if (!found) return false;
  }
  return true;
}

// With a scope, "layers" must name exactly those layers. Without one the member must be absent, so
// a call cannot narrow the search by itself.
bool layers_param_matches_scope(const json::value& arguments, const std::vector<std::string>& layer_scope) {
  const auto* layers = json_member(arguments, "layers");
  if (!layers) return layer_scope.empty();
  return !layer_scope.empty() && layers->is_array() && names_match_ignore_case(layers->get_array(), layer_scope);
}

bool find_approved_block_name(const json::value& arguments, const std::vector<std::string>& approved_block_names,
                              const std::vector<std::string>& layer_scope) {
  const auto* o = arguments.if_object();
  if (!o) return false;
  const auto* block = o->if_contains("blockName");
  if (!block || !block->is_string() || !contains_name_ignore_case(approved_block_names, block->get_string())) {
    return false;
  }
  // The limit is fixed, so a call with a lower one, which could return only some of the instances,
  // is refused.
  if (!is_unsigned_equal(o->if_contains("limit"), 2000)) return false;
  if (!has_only_keys(*o, {"blockName", "limit", "layers"})) return false;
  return layers_param_matches_scope(arguments, layer_scope);
}

// Accepts one fixed query: model space, BlockReference only, the first 80 results, and exactly the
// run's terms and layers. Missing members fail just like wrong ones, apart from "layers" when
// there is no scope.
bool validate_investigation_query(const json::value& arguments, const std::vector<std::string>& terms,
                                  const std::vector<std::string>& layer_scope) {
  const auto* o = arguments.if_object();
  if (terms.empty() || !o) return false;
  if (!has_only_keys(*o, {"types", "limit", "layers", "offset", "spaceMode", "queryTerms"})) return false;
  const auto* space = o->if_contains("spaceMode");
  if (!space || !space->is_string() || space->get_string() != "model") return false;
  if (!is_unsigned_equal(o->if_contains("limit"), 80) || !is_unsigned_equal(o->if_contains("offset"), 0)) return false;
  const auto* types = o->if_contains("types");
  if (!types || !types->is_array() || types->get_array().size() != 1) return false;
  const auto& type = types->get_array()[0];
  if (!type.is_string() || !ascii_iequal(type.get_string(), "BlockReference")) return false;
  const auto* query_terms = o->if_contains("queryTerms");
  if (!query_terms || !query_terms->is_array() || !names_match_ignore_case(query_terms->get_array(), terms)) {
    return false;
  }
  return layers_param_matches_scope(arguments, layer_scope);
}

// Accepts only the complete approved set, in any order; a subset is refused, and so is an empty
// list.
bool bucket_targets_match_approved(const json::value& arguments, const std::vector<CanvasBucketTarget>& approved) {
  const auto* targets = json_member(arguments, "targets");
  if (!targets || !targets->is_array()) return false;
  const auto& arr = targets->get_array();
  if (arr.empty() || arr.size() != approved.size()) return false;
  std::vector<CanvasBucketTarget> read;
  for (const auto& v : arr) {
    try {
      read.push_back(read_bucket_target(v));
    } catch (const Error&) {
      return false;
    }
  }
  auto in = [](const std::vector<CanvasBucketTarget>& list, const CanvasBucketTarget& t) {
    return std::find(list.begin(), list.end(), t) != list.end();
  };
  // Equal sizes are not enough: [A, A] against approved [A, B] passes the first test and fails the
  // second.
  return std::all_of(read.begin(), read.end(), [&](const auto& t) { return in(approved, t); }) &&
         std::all_of(approved.begin(), approved.end(), [&](const auto& t) { return in(read, t); });
}

bool ids_match_approved(const json::value& arguments, const std::vector<std::string>& ids) {
  const auto* given = json_member(arguments, "ids");
  // An empty list is refused here because names_match_ignore_case would accept it against an empty
  // approved list.
  if (!given || !given->is_array() || given->get_array().empty()) return false;
  return names_match_ignore_case(given->get_array(), ids);
}

// True when no block is approved, so targets given only as object ids need no query.
bool all_approved_blocks_expanded(const AgentVerificationState& state) {
  if (state.approved_block_names.empty()) return true;
  if (state.queried_block_names.empty()) return false;
  return std::all_of(state.approved_block_names.begin(), state.approved_block_names.end(),
                     [&](const std::string& n) { return contains_name_ignore_case(state.queried_block_names, n); });
}

// The order of checks matters: refusals that hold for any request come first, then those for
// object display, and last the comparison with approved targets. The first rule that applies
// decides.
std::optional<json::object> verify_agent_tool_call(const AgentVerificationState& s, std::string_view tool,
                                                   const json::value& args) {
  const bool display = is_display_tool_name(tool);
  const bool script = tool == kScript;
  if (s.hide_refused && (display || script)) return tool_call_refusal(kHideUnsupported, "object_hide_unsupported");
  // Queries are stopped as well, so a layer that was not found does not lead to a search of the
  // whole model.
  if (s.named_layer_missing && (tool == "query-block-instances" || tool == "query-entities" || display || script)) {
    return tool_call_refusal(kInvalidScope, "invalid_object_scope");
  }
  // From here on the rules concern object display only; other requests pass.
  if (!s.object_display_requested) return std::nullopt;
  if (script) return tool_call_refusal(kScriptForbidden, "object_display_script_forbidden");
  // Only display tools are blocked after the approved display was applied; queries can still
  // inspect the result.
  if (s.approved_display_applied && display) {
    return tool_call_refusal(kAlreadyApplied, "object_display_already_applied");
  }
  // Without approved block names the query is not restricted here and passes further down, as it
  // is not a display tool.
  if (tool == "query-block-instances" && !s.approved_block_names.empty()) {
    if (find_approved_block_name(args, s.approved_block_names, s.investigation_layers)) return std::nullopt;
    return tool_call_refusal(kUnapprovedBlock, "unapproved_object_target");
  }
  if (tool == "query-entities" && s.object_investigation_required && !s.object_investigation_done) {
    if (validate_investigation_query(args, s.investigation_terms, s.investigation_layers)) return std::nullopt;
    // The refusal text is built from the state, so the model is told which query is expected.
    return tool_call_refusal(build_object_investigation_hint(s), "invalid_object_investigation_query");
  }
  // Must come before the target checks: a reset names no targets and would otherwise end in the
  // final refusal.
  if (resets_display(tool, args)) return preparation_gate(s);
  if (!display) return std::nullopt;
  if (tool == "select-objects") {
    const auto* clear = json_member(args, "clearExisting");
    // Only an explicit false is refused at this point; a call without the member goes on to the id
    // check.
    if (clear && clear->is_bool() && !clear->get_bool()) {
      return tool_call_refusal(kSelectionMustReplace, "selection_must_replace_existing");
    }
  }
  if (tool == "focus-buckets") {
    if (bucket_targets_match_approved(args, s.approved_bucket_targets)) return std::nullopt;
  } else if (tool == "select-objects" || tool == "isolate-objects" || tool == "select-elements" ||
             tool == "isolate-elements") {
    // Both are needed: the ids are compared with the merged list, which is complete only after all
    // approved blocks were queried.
    if (all_approved_blocks_expanded(s) && ids_match_approved(args, merge_names_dedup_ignore_case(s))) {
      return std::nullopt;
    }
  }
  // Display tools without a rule of their own, such as zoom-to-objects or change-layer-color, also
  // end here and are refused during object display.
  return tool_call_refusal(kUnapprovedLocator, "unapproved_object_target");
}

}  // namespace vq::agent
