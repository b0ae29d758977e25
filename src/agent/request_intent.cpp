/*
 * Sorts a user's request into "query", "view", "mutation" or "question" by looking for fixed words
 * in its lower-cased text, and answers yes/no questions about deletion, confirmation, scripts and
 * whole-drawing scope. The order of the tests in classify_request_intent decides between words
 * that point different ways, and request_has_all_scope_words builds on its answer.
 * select_agent_tools uses the request text and the unlock flag to filter the tool list by each
 * tool's gate. Nothing is kept between calls; the tables hold lower-case words because they are
 * compared with lowered text.
 */
#include "agent/request_intent.hpp"

#include <iterator>

#include "agent/text_rules.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

using Words = std::span<const std::string_view>;

constexpr std::string_view kHowOrWhy[] = {"방법", "설명", "예시", "되는지", "괜찮은지", "검토", "어떻게",
                                          "why", "how to", "example", "如何", "为什么", "方法", "是否"};
// Used to tell an order from a request for an explanation; the broader kActionStems decide on
// "mutation" later.
constexpr std::string_view kActionImperatives[] = {"만들어", "생성해", "그려", "배치해", "삭제해",
                                                   "지워", "옮겨", "비틀어", "분류해", "그룹화해",
                                                   "병합해", "합쳐", "묶어", "分类", "分组", "合并"};
constexpr std::string_view kEnglishActions[] = {"move", "copy", "group", "merge", "rotate",
                                                "modify", "change", "classify", "transform"};
constexpr std::string_view kResultWords[] = {"결과", "처리 후", "작업 후", "result", "results",
                                             "해주고", "한 뒤", "하고 알려", "하고 설명", "and tell",
                                             "and explain", "then tell", "then explain"};
constexpr std::string_view kReportWords[] = {"알려", "설명", "보여", "tell", "explain", "show", "说明", "告诉"};
// Adds "explain", "说明" and "示例" to what kHowOrWhy already covers, and counts only when no action
// word is present.
constexpr std::string_view kExplanationWords[] = {"설명", "예시", "explain", "example", "说明", "示例"};
// Searched for anywhere in the request, not just at its end. The full-width question mark counts
// alone, the ASCII one only after a listed Korean ending.
constexpr std::string_view kQuestionEndings[] = {"하나요?", "인가요?", "건가요?", "할까요?", "할까?", "될까요?",
                                                 "될까?", "있나요?", "있어?", "습니까?", "吗", "？"};
// The trailing space keeps "is " from matching a request that opens with "isolate".
constexpr std::string_view kQuestionOpeners[] = {"does ", "do i ", "is ", "are ", "can i ", "should ", "could i ",
                                                 "may i ", "what ", "which ", "where ", "why ", "how "};
constexpr std::string_view kViewWords[] = {"아이솔레이트", "isolate", "숨겨", "숨기", "만 보여", "만 보이", "하이라이트",
                                           "highlight", "강조", "확대", "줌", "zoom", "선택해"};
constexpr std::string_view kRhinoLayerView[] = {"레이어 켜", "레이어 꺼", "레이어 숨", "레이어 보"};
constexpr std::string_view kListingWords[] = {"물량", "산출", "개수", "몇 개", "몇개", "목록", "조회", "표로",
                                              "리스트", "집계", "면적", "길이", "체적", "수량", "보여줘", "알려줘"};
constexpr std::string_view kActionStems[] = {
    "만들", "생성", "그려", "추가", "배치", "삭제", "지워", "제거", "수정", "변경", "바꿔", "옮겨",
    "이동", "회전", "복사", "설계", "계획해", "모델링", "꾸며", "정리해", "분류해", "분류하", "그룹화해", "그룹화하",
    "병합", "합쳐", "묶어", "묶으", "묶자", "취소", "되돌", "변형", "고쳐", "비틀", "키워", "키우", "modeling"};
constexpr std::string_view kSketchUpActions[] = {"푸시풀", "push", "밀어", "당겨", "올려", "내려", "그룹"};
constexpr std::string_view kRhinoActions[] = {"익스트루드", "extrude", "돌출", "커브", "오프셋", "필렛", "로프트"};
constexpr std::string_view kChineseActions[] = {"分类", "分组", "合并", "移动", "旋转", "复制",
                                                "修改", "更改", "变更", "变形", "缩放", "重命名"};
constexpr std::string_view kGroupingImperatives[] = {"분류해", "분류하세요", "분류하라", "그룹화해", "그룹화하세요", "그룹화하라",
                                                     "병합해", "병합하세요", "합쳐", "묶어", "묶으세요", "묶으라", "묶자",
                                                     "分类", "分组", "合并"};
constexpr std::string_view kEnglishGrouping[] = {"group", "merge", "classify"};
constexpr std::string_view kEnglishMutation[] = {"move", "copy", "edit", "group", "merge", "scale", "rotate",
                                                 "modify", "change", "resize", "rename", "recolor", "classify", "transform"};

constexpr std::string_view kDeleteWords[] = {"삭제", "제거", "지워", "지우", "없애", "비워", "날려", "정리", "청소",
                                             "치워", "delete", "remove", "purge", "erase", "wipe", "clean up",
                                             "cleanup", "clear all"};
// Some phrases are listed with and without a space, and "don't" with the straight and the curly
// apostrophe, because users type both.
constexpr std::string_view kRefusalPhrases[] = {
    "하지 마", "하지마", "하지 말", "하지말", "하지는 마", "하지는 말", "하면 안", "해선 안", "해서는 안", "해도 안",
    "안 돼", "안돼", "금지", "지우지", "옮기지", "바꾸지", "합치지", "안 삭제", "안 제거", "안 이동",
    "안 옮", "안 변경", "안 바꿔", "안 분류", "안 그룹", "안 병합", "안 합쳐", "don't", "don\u2019t", "do not",
    "cannot", "can't", "不要", "不能", "不得", "禁止", "别", "勿"};
constexpr std::string_view kEnglishRefusals[] = {"no", "not", "never"};
// Must stand alone as a word.
constexpr std::string_view kConfirmWholeWords[] = {"응", "네", "yes", "confirm", "proceed", "go ahead", "ok"};
// Must begin a word; a Korean ending may follow.
constexpr std::string_view kConfirmWordStarts[] = {"그래", "맞아", "확인", "진행해", "좋아"};
constexpr std::string_view kScriptWords[] = {"스크립트", "script", "lisp", "리습", "매크로", "macro", "roslyn", "로슬린"};
constexpr std::string_view kAllScopePhrases[] = {"모든", "모두", "전체", "전부", "일괄", "한꺼번에", "싹 다",
                                                 "죄다", "所有", "全部", "全体", "整个", "整批", "每个"};
constexpr std::string_view kEnglishAllScope[] = {"all", "every", "whole", "entire", "everything"};

// These counts pin the tables: adding or dropping a word stops the build until the number is
// changed too.
static_assert(std::size(kHowOrWhy) == 14);
static_assert(std::size(kActionImperatives) == 16);
static_assert(std::size(kEnglishActions) == 9);
static_assert(std::size(kResultWords) == 13);
static_assert(std::size(kReportWords) == 8);
static_assert(std::size(kExplanationWords) == 6);
static_assert(std::size(kQuestionEndings) == 12);
static_assert(std::size(kQuestionOpeners) == 13);
static_assert(std::size(kViewWords) == 13);
static_assert(std::size(kRhinoLayerView) == 4);
static_assert(std::size(kListingWords) == 16);
static_assert(std::size(kActionStems) == 37);
static_assert(std::size(kSketchUpActions) == 7);
static_assert(std::size(kRhinoActions) == 7);
static_assert(std::size(kChineseActions) == 12);
static_assert(std::size(kGroupingImperatives) == 16);
static_assert(std::size(kEnglishGrouping) == 3);
static_assert(std::size(kEnglishMutation) == 14);
static_assert(std::size(kDeleteWords) == 18);
static_assert(std::size(kRefusalPhrases) == 38);
static_assert(std::size(kEnglishRefusals) == 3);
static_assert(std::size(kScriptWords) == 8);
static_assert(std::size(kAllScopePhrases) == 14);
static_assert(std::size(kEnglishAllScope) == 5);
static_assert(std::size(kConfirmWholeWords) + std::size(kConfirmWordStarts) == 12);

bool starts_with_any(std::string_view text, Words prefixes) {
  for (auto p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

// A letter or digit right before / right after a byte offset of t.
bool letter_before(std::string_view t, std::size_t begin) {
  if (begin == 0) return false;
  std::size_t i = begin;
  // UTF-8 continuation bytes look like 10xxxxxx, so this steps back to the lead byte: from offset
  // 3, just after a three-byte Hangul syllable, it visits 2 and 1 and stops at 0.
  do {
    --i;
  } while (i > 0 && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80);
  return text::is_alphanumeric(text::next_scalar(t, i));
}

bool letter_after(std::string_view t, std::size_t end) {
  if (end >= t.size()) return false;
  std::size_t i = end;
  return text::is_alphanumeric(text::next_scalar(t, i));
}

// Keeps searching after a rejected hit: in "동네 네" the first 네 follows a letter and is skipped, the
// second stands alone and counts. With whole false only the left side is tested, so "확인했어" counts
// for "확인".
bool has_word_occurrence(std::string_view t, std::string_view word, bool whole) {
  for (std::size_t p = t.find(word); p != std::string_view::npos; p = t.find(word, p + 1)) {
    if (letter_before(t, p)) continue;
    if (whole && letter_after(t, p + word.size())) continue;
    return true;
  }
  return false;
}

}  // namespace

bool request_has_mutation_word(std::string_view text_lower) {
  return has_ascii_word_in(text_lower, kEnglishMutation);
}

// The first rule that applies wins: question forms, then view words, then actions weighed against
// listing words. Platform names are compared exactly.
std::string_view classify_request_intent(std::string_view platform, std::string_view request) {
  const std::string t = text::to_lower(request);
  const bool asks_how = contains_any(t, kHowOrWhy);
  const bool has_action = contains_any(t, kActionImperatives) || has_ascii_word_in(t, kEnglishActions);
  bool explain_counts = false;
  bool skip_question_tests = false;
  if (has_action) {
    // An order that also asks for a report is not a question: "벽을 그려 주고 결과를 설명해줘" has 그려, 결과 and
    // 설명, so it goes on to "mutation"; without this, 설명 would make it a "query".
    skip_question_tests = contains_any(t, kResultWords) && contains_any(t, kReportWords);
  } else {
    explain_counts = contains_any(t, kExplanationWords);
  }
  if (!skip_question_tests) {
    std::string_view q = text::trim(t);
    if (contains_any(q, kQuestionEndings) || starts_with_any(q, kQuestionOpeners)) return "query";
    if (asks_how || explain_counts) return "query";
  }
  // Comes before the action stems, so a view word decides even when an action stem is present too.
  if (contains_any(t, kViewWords) || (platform == "rhino" && contains_any(t, kRhinoLayerView))) return "view";

  const bool listing = contains_any(t, kListingWords);
  const bool action = contains_any(t, kActionStems) || (platform == "sketchup" && contains_any(t, kSketchUpActions)) ||
                      (platform == "rhino" && contains_any(t, kRhinoActions)) || contains_any(t, kChineseActions) ||
                      request_has_mutation_word(t);
  const bool grouping = contains_any(t, kGroupingImperatives) || has_ascii_word_in(t, kEnglishGrouping);
  if (action) {
    // A listing word turns an action into a lookup: "레이어 변경 목록 보여줘" is a "query" despite 변경.
    // Grouping, 배치 and 그려 are exempt, so "의자 10개 배치하고 개수 알려줘" stays a "mutation".
    if (listing && !grouping && t.find("배치") == std::string::npos && t.find("그려") == std::string::npos) return "query";
    return "mutation";
  }
  return listing ? "query" : "question";
}

bool request_has_delete_words(std::string_view request) {
  return contains_any(text::to_lower(request), kDeleteWords);
}

bool request_has_confirmation_words(std::string_view request) {
  const std::string t = text::to_lower(request);
  // Refusals are tested first, so "확인했지만 삭제하지 마" is no confirmation.
  if (contains_any(t, kRefusalPhrases)) return false;
  if (has_ascii_word_in(t, kEnglishRefusals)) return false;
  for (auto w : kConfirmWholeWords) {
    if (has_word_occurrence(t, w, true)) return true;
  }
  for (auto w : kConfirmWordStarts) {
    if (has_word_occurrence(t, w, false)) return true;
  }
  return false;
}

bool request_has_script_words(std::string_view request_lower) {
  return contains_any(request_lower, kScriptWords);
}

bool request_has_all_scope_words(std::string_view platform, std::string_view request) {
  // Relies on the full classification, so "모든 벽 길이 알려줘" is not a bulk change: it is a "query", and
  // the answer here is false.
  if (classify_request_intent(platform, request) != "mutation") return false;
  const std::string t = text::to_lower(request);
  const bool scoped = contains_any(t, kAllScopePhrases) || has_alnum_word_in(t, kEnglishAllScope);
  if (!scoped) return false;
  // Deletions have their own predicate; even "모두 정리해줘" is left out, since 정리 is a delete word.
  return !request_has_delete_words(request);
}

std::vector<const AgentToolSpec*> select_agent_tools(const std::vector<AgentToolSpec>& tools,
                                                     std::string_view request_lower, bool unlock_gated) {
  // The pointers go into the caller's vector, which must outlive them and not be resized
  // meanwhile.
  std::vector<const AgentToolSpec*> kept;
  for (const auto& tool : tools) {
    switch (tool.intent_gate.kind) {
      case IntentGateKind::none:
        kept.push_back(&tool);
        break;
      case IntentGateKind::keywords:
        // The keywords are matched against request_lower, so the caller lowers the text first.
        if (intent_gate_keywords_match(tool.intent_gate, request_lower)) kept.push_back(&tool);
        break;
      // A script gate ignores the words of the request; only the flag opens it.
      case IntentGateKind::script:
        if (unlock_gated) kept.push_back(&tool);
        break;
    }
  }
  return kept;
}

}  // namespace vq::agent
