/*
 * Reads the reply and the card operations out of a respond call, then decides which operation may
 * go through and what text the user sees. Parsing only sorts out entries with a known op; the
 * filter then tests them against the request's intent, the permitted keys and the ids held as
 * evidence, and keeps the first that passes. The notice builders replace the model's reply when no
 * change was made, so the parsed count has to be taken before filtering. Display requests have
 * their own notices, chosen from the targeting state.
 */
#include "agent/canvas/canvas_actions.hpp"

#include <set>

#include "agent/canvas/canvas_context.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

constexpr std::size_t kMaxIds = 80;
constexpr std::size_t kCardNameMax = 255;


// Refuses unknown keys only. A missing key passes here, so each validator must test for the ones
// it requires.
bool keys_within(const json::object& o, std::initializer_list<std::string_view> allowed) {
  for (const auto& m : o) {
    std::string_view k = json::view(m.key());
    bool ok = false;
    for (auto a : allowed) ok = ok || a == k;
    if (!ok) return false;
  }
  return true;
}

bool is_known_op(std::string_view op) { return op == "classify" || op == "merge" || op == "make_component"; }

// Accepts the null pointer that a failed lookup gives and answers false, so callers can pass the
// result of find directly.
bool valid_card_name(const json::value* v) { return v && v->is_string() && is_valid_context_text(json::view(v->get_string()), kCardNameMax); }

}  // namespace

// Malformed arguments are not an error: a non-object gives an empty result, and entries of the
// wrong shape are skipped.
RespondActions parse_respond_actions(const json::value& arguments) {
  RespondActions out;
  if (!arguments.is_object()) return out;
  const auto& o = arguments.get_object();
  if (auto* r = json::find(o, "reply"); r && r->is_string()) out.reply = std::string(text::trim(json::view(r->get_string())));
  if (auto* a = json::find(o, "actions"); a && a->is_array()) {
    for (const auto& entry : a->get_array()) {
      if (!entry.is_object()) continue;
      auto* op = json::find(entry.get_object(), "op");
      // Only the op name is tested at this point. The other fields are still unchecked model
      // output until filter_canvas_actions has run.
      if (op && op->is_string() && is_known_op(json::view(op->get_string()))) out.actions.push_back(entry.get_object());
    }
  }
  return out;
}

// Tells a missing key from a bad list, because make_component may leave out one of its two lists
// but may not send a broken one.
IdListCheck check_action_id_list(const json::object& action, std::string_view key, std::size_t minimum,
                                 const std::vector<std::string>& allowed) {
  auto* v = json::find(action, key);
  if (!v) return IdListCheck::absent;
  if (!v->is_array()) return IdListCheck::invalid;
  const auto& a = v->get_array();
  if (a.size() < minimum || a.size() > kMaxIds) return IdListCheck::invalid;
  std::set<std::string> lowered;
  for (const auto& e : a) {
    if (!valid_card_name(&e)) return IdListCheck::invalid;
    lowered.insert(text::to_lower(json::view(e.get_string())));
  }
  // Ids that differ only in case count as duplicates: ["Wall", "wall"] gives one lowered entry for
  // two elements and is invalid. Without this, a merge could name the same card twice and still
  // reach its minimum of 2.
  if (lowered.size() < a.size()) return IdListCheck::invalid;
  if (allowed.empty()) return IdListCheck::invalid;
  // Each id must match some entry of the evidence, ignoring ASCII case; one unknown id makes the
  // whole list invalid rather than being dropped.
  for (const auto& e : a) {
    auto id = json::view(e.get_string());
    bool found = false;
    for (const auto& candidate : allowed) found = found || text::iequals_ascii(id, candidate);
    if (!found) return IdListCheck::invalid;
  }
  return IdListCheck::valid;
}

bool is_valid_classify_action(const json::object& action) {
  if (!keys_within(action, {"op", "maxGroups"})) return false;
  auto* n = json::find(action, "maxGroups");
  if (!n) return true;
  // The JSON library may hold an integer as signed or unsigned, so both forms are tested against 1
  // to 80. A floating-point 5.0 matches neither and is refused.
  if (n->is_int64()) return n->get_int64() >= 1 && n->get_int64() <= 80;
  if (n->is_uint64()) return n->get_uint64() >= 1 && n->get_uint64() <= 80;
  return false;
}

bool is_valid_make_component_action(const json::object& action, const CanvasEvidenceIds& evidence) {
  if (!keys_within(action, {"op", "name", "layerNames", "bucketIds"})) return false;
  auto layers = check_action_id_list(action, "layerNames", 1, evidence.layer_names);
  auto buckets = check_action_id_list(action, "bucketIds", 1, evidence.bucket_ids);
  if (!valid_card_name(json::find(action, "name"))) return false;
  // Valid layers go with buckets that are valid or absent, and absent layers need valid buckets.
  // An invalid list on either side, or both absent, refuses the action.
  return (layers == IdListCheck::valid && buckets != IdListCheck::invalid) ||
         (layers == IdListCheck::absent && buckets == IdListCheck::valid);
}

bool is_valid_merge_action(const json::object& action, const CanvasEvidenceIds& evidence) {
  if (!keys_within(action, {"op", "name", "componentIds"})) return false;
  if (!valid_card_name(json::find(action, "name"))) return false;
  // A merge needs at least two different cards, hence the minimum of 2.
  return check_action_id_list(action, "componentIds", 2, evidence.component_ids) == IdListCheck::valid;
}

namespace {

bool object_action_allowed(CanvasActionIntent intent, const CanvasEvidenceIds& evidence, const json::object& o) {
  auto* op_value = json::find(o, "op");
  if (!op_value || !op_value->is_string()) return false;
  auto op = json::view(op_value->get_string());
  // The op must be the one the intent stands for, so a well-formed merge is still refused when the
  // user asked to classify.
  switch (intent) {
    case CanvasActionIntent::none: return false;
    case CanvasActionIntent::classify: return op == "classify" && is_valid_classify_action(o);
    case CanvasActionIntent::make_component: return op == "make_component" && is_valid_make_component_action(o, evidence);
    case CanvasActionIntent::merge: return op == "merge" && is_valid_merge_action(o, evidence);
  }
  return false;
}

}  // namespace

bool is_canvas_action_allowed(CanvasActionIntent intent, const CanvasEvidenceIds& evidence,
                              const json::value& action) {
  return action.is_object() && object_action_allowed(intent, evidence, action.get_object());
}

std::vector<json::object> filter_canvas_actions(std::vector<json::object> actions, CanvasActionIntent intent,
                                                const CanvasEvidenceIds& evidence) {
  std::vector<json::object> kept;
  for (auto& a : actions) {
    if (object_action_allowed(intent, evidence, a)) {
      kept.push_back(std::move(a));
      // At most one operation is kept. With the intent classify, the list [merge, classify,
      // classify] yields just its second entry.
      break;
    }
  }
  return kept;
}

std::string build_canvas_action_notice(std::string_view reply, std::size_t returned, std::size_t kept,
                                       CanvasActionIntent intent) {
  // With no intent, 1 returned and 0 kept gives the notice, while 0 returned and 0 kept leaves the
  // reply, since nothing was attempted.
  if (kept == 0 && (intent != CanvasActionIntent::none || returned > 0)) return std::string(kCanvasActionNotice);
  return std::string(text::trim(reply));
}

std::optional<std::string> unfound_display_target_notice(const CanvasTargetingState& s) {
  bool no_targets =
      s.approved_object_ids.empty() && s.approved_block_names.empty() && s.approved_bucket_targets.empty();
  // Approved targets of any kind, or a display already applied, mean there is no failure to
  // explain.
  if (!(s.object_display_requested && no_targets && !s.approved_display_applied)) return std::nullopt;
  if (s.layer_range_overflow)
    return "요청한 레이어 범위가 안전한 실행 상한 16개를 넘어 일부만 표시하지 않았습니다. 정확한 레이어를 16개 "
           "이하로 줄여 다시 요청해 주세요.";
  // This narrower case must stand before the plain investigation test below, which would also
  // match and would wrongly say that the search was complete.
  if (s.object_investigation_done && s.block_candidate_overflow)
    return "모델 공간 최상위 블록 메타데이터에서 부분 검색 후보가 80개를 넘어 안전하게 전체를 검증할 수 없어 화면을 "
           "변경하지 않았습니다. 정확한 레이어명이나 블록명을 지정해 범위를 줄여 주세요. 예: `CHAIR-01 블록만 "
           "보여줘`.";
  if (s.object_investigation_done)
    return "모델 공간 최상위 BlockReference의 블록명·레이어를 완전한 토큰으로 조회했지만 요청 개념과 정확히 일치하는 "
           "블록을 찾지 못해 화면을 변경하지 않았습니다. 중첩 블록 내부나 이름 없는 형상을 의자로 추측하지 "
           "않았습니다. 정확한 블록명 또는 레이어명을 지정해 다시 요청해 주세요. 예: `CHAIR-01 블록만 보여줘`.";
  return "수학적 신뢰 기준을 충족한 객체 locator를 찾지 못해 화면을 변경하지 않았습니다. 객체가 블록이나 반복 "
         "기하로 식별되는지 확인하거나 범위를 더 구체적으로 지정해 주세요.";
}

// The order sets the priority: a refused hide comes first, then a missing named layer, then a
// search without targets. The incoming text survives only when none of them holds.
std::string build_display_refusal_notice(std::string_view incoming, const CanvasTargetingState& s) {
  if (s.hide_refused) return "요청한 객체를 정확히 숨길 수 있는 도구가 없어 화면을 변경하지 않았습니다.";
  if (s.named_layer_missing) return std::string(kNamedLayerMissingNotice);
  if (auto notice = unfound_display_target_notice(s)) return *notice;
  return std::string(text::trim(incoming));
}

}  // namespace vq::agent
