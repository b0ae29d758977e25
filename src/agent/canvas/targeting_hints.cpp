/*
 * Builds the Korean instructions that tell the model which tool call is due next, from the
 * targeting state alone. The approval hint moves through three stages: bucket targets first, then
 * block names not yet queried, and once none is pending, the joined ids and handles to act on. The
 * state is only read, so the stage changes only when the caller passes a changed one.
 */
#include "agent/canvas/targeting_hints.hpp"

#include <unordered_set>

#include "util/json.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

// Going through the JSON writer quotes and escapes the texts, so a quotation mark in a name cannot
// end the argument early.
std::string json_text_array(const std::vector<std::string>& texts) {
  json::array a;
  for (const auto& t : texts) a.emplace_back(t);
  return json::write(a);
}

// Begins with a comma because it is appended to an earlier argument. Without layers it is empty,
// and the query carries no layer limit.
std::string layers_clause(const CanvasTargetingState& s) {
  if (s.investigation_layers.empty()) return {};
  return ", layers:" + json_text_array(s.investigation_layers);
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string build_object_investigation_hint(const CanvasTargetingState& s) {
  return "사전 객체 후보가 비어 있어 정확한 DWG 메타데이터 조사가 남아 있다. query-entities를 queryTerms:" +
         json_text_array(s.investigation_terms) + ", types:[\"BlockReference\"], spaceMode:\"model\"" +
         layers_clause(s) +
         ", limit:80, offset:0으로 정확히 한 번 호출하라. queryMatches가 블록명 또는 레이어의 완전한 토큰과 실제로 "
         "일치하는 handle만 실행 후보가 되며, 없으면 추측하지 말라.";
}

std::string build_approved_block_hint(const CanvasTargetingState& s) {
  // Returns at once, so pending blocks and approved ids go unmentioned while bucket targets are
  // present.
  if (!s.approved_bucket_targets.empty()) {
    std::vector<std::string> entries;
    for (const auto& t : s.approved_bucket_targets) entries.push_back(t.kind + ":" + t.id + " (" + t.name + ")");
    return "E0 또는 τ 이상으로 승인된 버킷 후보가 있다. 다음 kind/id/name을 하나도 바꾸거나 빼지 말고 targets에 넣어 "
           "focus-buckets를 실제 실행한 뒤에만 respond하라: " +
           join(entries);
  }
  auto pending = pending_approved_block_names(s);
  if (pending.empty())
    return "승인된 객체 locator와 검증된 블록 인스턴스 조회가 준비됐다. 다음 ID와 handle의 합집합 전체를 ids에 넣어 "
           "isolate-objects 또는 select-objects를 실제 실행한 뒤에만 respond하라: " +
           join(merge_names_dedup_ignore_case(s));
  return "τ 이상 GNB로 승인된 블록 후보가 있다. 다음 정확한 blockName을 각각 limit:2000" + layers_clause(s) +
         "로 query-block-instances에 조회하라: " + join(pending) +
         ". 모든 조회가 끝난 뒤 반환된 전체 handle로 isolate-objects를 실제 실행하고 나서만 respond하라.";
}

std::vector<std::string> pending_approved_block_names(const CanvasTargetingState& s) {
  std::vector<std::string> out;
  for (const auto& name : s.approved_block_names) {
    bool queried = false;
    for (const auto& q : s.queried_block_names)
      if (text::iequals_ascii(q, name)) queried = true;
    if (!queried) out.push_back(name);
  }
  return out;
}

std::vector<std::string> merge_names_dedup_ignore_case(const CanvasTargetingState& s) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // Ids are walked before handles, so if an id "2F" and a handle "2f" both occur, only "2F" is
  // kept.
  for (const auto* list : {&s.approved_object_ids, &s.block_instance_handles})
    for (const auto& t : *list)
      if (seen.insert(text::ascii_lower(t)).second) out.push_back(t);
  return out;
}

}  // namespace vq::agent
