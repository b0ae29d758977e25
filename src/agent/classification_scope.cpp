/*
 * Judges by word lists alone whether a classify or group request narrows itself to some objects.
 * Each language's function first looks for a classify word and answers false without one. Korean
 * then examines the text before that word, English the words after it, and Chinese whatever is
 * left once the known words are removed. A word found in no list counts as naming a target, so
 * adding a filler makes more requests count as meant for the whole drawing.
 */
#include "agent/classification_scope.hpp"

#include <algorithm>
#include <string>

#include "agent/text_rules.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

// 묶다 only in its verb forms: the noun 묶음 names a bundle, not a request.
constexpr std::string_view kKoClassify[] = {"분류", "그룹화", "묶어", "묶으", "묶자"};
constexpr std::string_view kKoAllWords[] = {"전체", "전부", "모든", "일괄"};
// These end in the syllable 만 as well, but as conjunctions, so they must not be read as "only".
constexpr std::string_view kKoConjunctions[] = {"다만", "그만", "하지만", "그렇지만"};
// Before 만 these form a number: 십만 is 100,000 and 백만 is 1,000,000.
constexpr std::string_view kKoNumeralEndings[] = {"십", "백", "천", "억", "조"};
constexpr std::string_view kKoFillers[] = {"새", "개", "목록", "있는", "자동", "다만", "그만", "개를",
                                           "개가", "객체", "레이어", "목록에", "하나의", "하지만", "객체를", "객체가",
                                           "레이어를", "레이어로", "컴포넌트", "그렇지만", "컴포넌트를", "컴포넌트로",
                                           "도면", "도면을", "자동으로"};
constexpr std::string_view kEnClassify[] = {"group", "classify"};
constexpr std::string_view kEnRestrictors[] = {"only", "just"};
constexpr std::string_view kEnWidening[] = {"every", "all"};
constexpr std::string_view kEnScopeNouns[] = {"layer", "layers", "component", "components"};
constexpr std::string_view kEnFillers[] = {"a", "an", "the", "any", "and", "then", "show",
                                           "these", "those", "please", "result", "display", "results", "whatever"};
constexpr std::string_view kZhClassify[] = {"分类", "分组"};
constexpr std::string_view kZhWidening[] = {"所有", "全部", "全体", "整个", "每个"};
// The order matters: "列表中的" is removed before "列表", since the shorter one first would leave "中的"
// behind, and that would pass for a target.
constexpr std::string_view kZhRemovable[] = {"列表中的", "列表", "自动", "分类", "分组", "图层", "组件", "请", "把", "将"};

static_assert(std::size(kKoFillers) == 25);
constexpr std::string_view kThis = "이";
constexpr std::string_view kDrawing = "도면";
static_assert(std::size(kEnFillers) == 14);
static_assert(std::size(kZhRemovable) == 10);

constexpr std::string_view kMan = "만";

bool is_one_of(std::string_view w, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// The only-particle that ends the word, or empty.
std::string_view only_particle(std::string_view w) {
  // Sizes are bytes, three to a Hangul syllable. "벽만으로" has 12 bytes and gives the particle "만으로",
  // which leaves the stem "벽".
  if (w.size() >= 9 && w.ends_with("만으로")) return "만으로";
  if (w.size() >= 6) {
    for (std::string_view p : {"만의", "만을", "만은", "만이"}) {
      if (w.ends_with(p)) return p;
    }
  }
  if (w.ends_with(kMan)) return kMan;
  return {};
}

// Some word between the last all-word and the classify word carries "only".
bool segment_says_only(std::string_view segment) {
  for (auto w : alnum_words(segment)) {
    std::string_view particle = only_particle(w);
    if (particle.empty()) continue;
    // A particle standing alone or a conjunction restricts nothing. Of the rest, "3만" has the
    // numeral stem "3" and is passed over, while "벽만" has the stem "벽" and means "only the wall".
    if (w == particle || is_one_of(w, kKoConjunctions)) continue;
    if (!is_numeral_stem(w.substr(0, w.size() - particle.size()))) return true;
  }
  return false;
}

// Some word before the classify word names what to classify. "이" (this)
// points at the whole drawing only before 도면; "이 레이어를" names one.
bool prefix_names_target(std::string_view prefix) {
  auto words = alnum_words(prefix);
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto w = words[i];
    if (w.ends_with(kMan) && is_numeral_stem(w.substr(0, w.size() - kMan.size()))) continue;
    // Amounts such as "3개" say how many, not which, so a word with a digit names no target.
    if (contains_ascii_digit(w)) continue;
    if (w == kThis) {
      if (i + 1 < words.size() && words[i + 1].starts_with(kDrawing)) continue;
      return true;
    }
    if (is_one_of(w, kKoFillers)) continue;
    return true;
  }
  return false;
}

bool is_ascii_punctuation(char32_t c) {
  return c > 0x20 && c < 0x7F && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

}  // namespace

// An empty stem is no number, as it has neither a digit nor an ending.
bool is_numeral_stem(std::string_view stem) {
  if (contains_ascii_digit(stem)) return true;
  return std::any_of(std::begin(kKoNumeralEndings), std::end(kKoNumeralEndings),
                     [&](std::string_view e) { return stem.ends_with(e); });
}

bool request_restricts_classification_ko(std::string_view t) {
  for (std::string_view word : kKoClassify) {
    // Each occurrence of each classify word is tested, and one restricting occurrence settles the
    // answer.
    for (std::size_t p = t.find(word); p != std::string_view::npos; p = t.find(word, p + word.size())) {
      std::string_view prefix = t.substr(0, p);
      std::size_t a = 0;
      bool all_word = false;
      for (std::string_view aw : kKoAllWords) {
        std::size_t q = prefix.rfind(aw);
        if (q == std::string_view::npos) continue;
        all_word = true;
        // The rightmost all-word starts the segment, so an "only" before it no longer counts: in
        // "벽만 말고 전체 분류" the segment is "전체", and the answer is false.
        a = std::max(a, q);
      }
      if (segment_says_only(t.substr(a, p - a))) return true;
      if (!all_word && prefix_names_target(prefix)) return true;
    }
  }
  return false;
}

bool request_restricts_classification_en(std::string_view t) {
  auto words = ascii_words(t);
  auto it = std::find_if(words.begin(), words.end(), [](std::string_view w) { return is_one_of(w, kEnClassify); });
  if (it == words.end() || std::next(it) == words.end()) return false;
  std::span<const std::string_view> rest(std::next(it), words.end());
  // A restrictor outranks a widening word wherever the two stand, so this test must stay ahead of
  // the next one.
  if (any_word_in(rest, kEnRestrictors)) return true;
  if (any_word_in(rest, kEnWidening)) return false;
  // The first word that is not a filler decides. "group the layers" reaches "layers" and is
  // unrestricted; "group the wall layers" reaches "wall" first and is restricted.
  for (auto w : rest) {
    if (is_one_of(w, kEnScopeNouns)) return false;
    if (is_one_of(w, kEnFillers)) continue;
    return true;
  }
  return false;
}

bool request_restricts_classification_zh(std::string_view t) {
  if (!contains_any(t, kZhClassify)) return false;
  if (contains_any(t, kZhWidening)) return false;
  std::string s(t);
  for (std::string_view r : kZhRemovable) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t p = s.find(r); p != std::string::npos; p = s.find(r, from)) {
      next.append(s, from, p - from);
      from = p + r.size();
    }
    next.append(s, from, std::string::npos);
    s = std::move(next);
  }
  std::size_t i = 0;
  // Any character left over besides white space and ASCII punctuation is taken as a target:
  // "请把图层分类" shrinks to nothing, while "把墙图层分类" leaves "墙".
  while (i < s.size()) {
    char32_t c = text::next_scalar(s, i);
    if (!text::is_white_space(c) && !is_ascii_punctuation(c)) return true;
  }
  return false;
}

}  // namespace vq::agent
