/*
 * Classifies a request by looking in its lower-cased text for phrases from the Korean, English and
 * Chinese tables below. The hide check runs first within the display check, and a negated hide in
 * turn overrules every hide word, so the three request functions must stay consistent with each
 * other. The candidate check at the end is independent of the wording: it only pairs a decision
 * with the sources allowed for it. Nothing here keeps state between calls.
 */
#include "agent/display_request.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "agent/text_rules.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

constexpr std::string_view kDisplayVerbs[] = {"보여", "표시", "선택", "골라", "고르", "show",
                                              "display", "select", "isolate", "显示", "选择", "隔离"};
// Phrases that negate a display verb by themselves. English contractions are listed with both the
// ASCII apostrophe and U+2019, because typed text may carry either.
constexpr std::string_view kNegatedDisplay[] = {
    "보여주지", "표시하지", "선택하지", "격리하지", "don't show", "don\u2019t show", "do not show",
    "never show", "don't display", "don\u2019t display", "do not display", "never display", "don't select",
    "don\u2019t select", "do not select", "never select", "don't isolate", "don\u2019t isolate", "do not isolate",
    "never isolate", "不要显示", "不要 显示", "不要选择", "不要 选择", "不要隔离", "请勿显示", "请勿选择", "请勿隔离"};
// These count as negated only together with an entry of kProhibitions or kEnglishNegations; the
// two need not be adjacent in the request.
constexpr std::string_view kNegatableVerbs[] = {"보여", "표시", "선택", "격리", "show", "display",
                                                "select", "isolate", "显示", "选择", "隔离"};
constexpr std::string_view kProhibitions[] = {"하면 안", "해선 안", "해서는 안", "절대 안", "금지", "禁止", "请勿"};
constexpr std::string_view kEnglishNegations[] = {"not", "never"};
constexpr std::string_view kQuestionPhrases[] = {"보여줄 수 있", "표시할 수 있", "선택할 수 있", "보이나요", "보여요?",
                                                 "표시되", "선택되", "인지 알려", "방법", "어떻게", "是否", "吗", "？"};
// The trailing space is part of each opener: without it "is" would match "isolate the walls" and
// "do" would match "doors".
constexpr std::string_view kQuestionOpeners[] = {"is ", "do ", "are ", "does ", "can ", "could ",
                                                 "would ", "should ", "how ", "what ", "why "};
constexpr std::string_view kHidePhrases[] = {
    "숨겨줘", "숨겨 줘", "숨겨주세요", "숨겨 주세요", "숨겨라", "숨기고", "숨기자", "숨기세요",
    "감춰줘", "감춰 줘", "감춰주세요", "감춰 주세요", "감춰라", "감추세요", "안 보이게", "안보이게",
    "보이지 않게", "꺼줘", "꺼 줘", "꺼주세요", "꺼 주세요", "꺼라", "turn off", "隐藏"};
// Bare stems count only at the end of a request. "숨겨진 객체 보여줘" (show the hidden objects) contains
// the first one but must not be taken for a hide.
constexpr std::string_view kHideEndings[] = {"숨겨", "감춰"};
constexpr std::string_view kHideWords[] = {"꺼", "hide", "conceal"};
constexpr std::string_view kNegatedHide[] = {
    "숨기지 마", "숨기지마", "숨기지 말", "숨기지말", "감추지 마", "감추지마", "감추지 말", "감추지말",
    "감춰 두지 마", "감춰두지 마", "안 숨겨", "안숨겨", "숨기면 안", "감추면 안", "don't hide", "don\u2019t hide",
    "do not hide", "never hide", "不要隐藏", "不要 隐藏", "别隐藏", "请勿隐藏"};

// Pinned sizes stop the build when an entry is lost unnoticed, for example when a missing comma
// fuses two literals into one. Change the number together with the table.
static_assert(std::size(kDisplayVerbs) == 12);
static_assert(std::size(kNegatedDisplay) == 28);
static_assert(std::size(kNegatableVerbs) == 11);
static_assert(std::size(kProhibitions) == 7);
static_assert(std::size(kQuestionPhrases) == 13);
static_assert(std::size(kQuestionOpeners) == 11);
static_assert(std::size(kHidePhrases) == 24);
static_assert(std::size(kNegatedHide) == 22);

// Trailing Unicode white space removed.
std::string_view trim_end(std::string_view s) {
  std::string_view trimmed = text::trim(s);
  // An empty view need not point into `s`, so the pointer subtraction below must not see it.
  if (trimmed.empty()) return trimmed;
  // Leading white space stays: for "  ab " the trimmed view starts at 2 with size 2, giving the
  // first 4 bytes.
  return s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size());
}

}  // namespace

bool request_negates_hide(std::string_view request) {
  return contains_any(text::to_lower(request), kNegatedHide);
}

bool request_has_hide_words(std::string_view request) {
  // Must come first, since "do not hide" also contains the hide word "hide".
  if (request_negates_hide(request)) return false;
  const std::string t = text::to_lower(request);
  if (contains_any(t, kHidePhrases)) return true;
  std::string_view end_trimmed = trim_end(t);
  for (auto e : kHideEndings) {
    if (end_trimmed.ends_with(e)) return true;
  }
  return has_alnum_word_in(t, kHideWords);
}

bool detect_display_request(std::string_view intent, std::string_view request) {
  const std::string t = text::to_lower(request);
  const bool display = contains_any(t, kDisplayVerbs);
  // A hide wins over a display verb in the same request: "hide the walls and show the doors" is no
  // display request.
  if (request_has_hide_words(request)) return false;
  // "don't hide the walls" has no display verb and stops here even under the "view" intent, while
  // "don't hide, show the walls" goes on.
  if (request_negates_hide(request) && !display) return false;
  const bool negated =
      contains_any(t, kNegatedDisplay) ||
      (contains_any(t, kNegatableVerbs) && (contains_any(t, kProhibitions) || has_ascii_word_in(t, kEnglishNegations)));
  if (negated) return false;
  if (intent == "query") return false;
  if (contains_any(t, kQuestionPhrases)) return false;
  std::string_view q = text::trim(t);
  for (auto opener : kQuestionOpeners) {
    if (q.starts_with(opener)) return false;
  }
  // Reached only by requests that are neither negated nor questions; the "view" intent then
  // suffices without any display verb.
  return display || intent == "view";
}

bool is_approved_object_candidate(std::string_view decision, std::string_view source,
                                  double posterior) {
  static constexpr std::string_view kVerifiedSources[] = {"ifc", "name", "domain", "nested_name", "revit_category"};
  static constexpr std::string_view kHypothesisSources[] = {"cluster_nb", "element_nb", "bucket_nb", "block_nb"};
  auto in = [](std::span<const std::string_view> list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  if (decision == "verified") return in(kVerifiedSources, source);
  // The bound is inclusive: "cluster_nb" passes at 0.90 and fails at 0.89. "ifc" fails here at any
  // posterior, as it belongs to the verified list, where the posterior is not looked at.
  if (decision == "hypothesis") return in(kHypothesisSources, source) && posterior >= 0.90;
  return false;
}

}  // namespace vq::agent
