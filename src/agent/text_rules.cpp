/*
 * Splits requests into words and tests them against keyword lists, with an ASCII and a Unicode
 * notion of a word. The two differ on mixed text: "layer를" gives the ASCII word "layer" but stays
 * one Unicode word. The words are views into the caller's text, which must outlive them. Keyword
 * tests compare bytes, so letter case has to be folded beforehand, except for request_has_word.
 * Layer-word detection, mention sorting and context cleaning work apart from that path.
 */
#include "agent/text_rules.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace vq::agent {

namespace {

// Bytes of a multi-byte UTF-8 character fall outside all three ranges, so they act as separators
// and a word never cuts a character.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Scalar ending right before byte offset `end` (text must be valid UTF-8).
char32_t scalar_before(std::string_view s, std::size_t end) {
  // end must be above 0, because the loop steps back before it tests.
  std::size_t i = end;
  do {
    --i;
  } while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
  return text::next_scalar(s, i);
}

}  // namespace

std::vector<std::string_view> ascii_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_ascii_alnum(text[j])) ++j;
    words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

std::vector<std::string_view> alnum_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    // next_scalar moves i past the character, so its first byte is kept here as the possible end
    // of a word.
    std::size_t at = i;
    bool alnum = text::is_alphanumeric(text::next_scalar(text, i));
    if (alnum && start == std::string_view::npos) start = at;
    if (!alnum && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  // A word that reaches the end of the text meets no separator, so it is added here.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool contains_any(std::string_view text, std::span<const std::string_view> keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view k) { return text.find(k) != std::string_view::npos; });
}

bool any_word_in(std::span<const std::string_view> words, std::span<const std::string_view> keywords) {
  for (auto w : words) {
    if (std::find(keywords.begin(), keywords.end(), w) != keywords.end()) return true;
  }
  return false;
}

bool has_ascii_word_in(std::string_view text, std::span<const std::string_view> keywords) {
  return any_word_in(ascii_words(text), keywords);
}

bool has_alnum_word_in(std::string_view text, std::span<const std::string_view> keywords) {
  return any_word_in(alnum_words(text), keywords);
}

bool contains_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool request_has_word(std::string_view text, std::string_view word) {
  for (auto w : ascii_words(text)) {
    if (text::iequals_ascii(w, word)) return true;
  }
  return false;
}

bool is_name_delimiter(char32_t c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ':': case '[': case ']': case '`': case '{': case '}':
      return true;
    default:
      return text::is_white_space(c);
  }
}

bool starts_with_word(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  if (text.size() == prefix.size()) return true;
  std::size_t i = prefix.size();
  // With the prefix "layer", "layer-2" passes while "layer2" fails on the digit.
  return !text::is_alphanumeric(text::next_scalar(text, i));
}

bool is_layer_word(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t next = b;
    if (!is_name_delimiter(text::next_scalar(text, next))) break;
    b = next;
  }
  std::size_t e = text.size();
  while (e > b && is_name_delimiter(scalar_before(text, e))) {
    // Drops one whole character: e moves back over continuation bytes until it rests on the lead
    // byte.
    do {
      --e;
    } while (e > b && (static_cast<unsigned char>(text[e]) & 0xC0) == 0x80);
  }
  std::string_view rest = text.substr(b, e - b);
  if (rest.empty()) return false;

  constexpr std::string_view kLayer = "레이어";
  if (rest.size() >= kLayer.size() && rest.starts_with(kLayer)) {
    static constexpr std::string_view kOneSyllable[] = {"에", "의", "로", "만", "를", "가", "는", "와", "과", "중"};
    static constexpr std::string_view kTwoSyllable[] = {"에서", "부터", "까지"};
    std::string_view particle = rest.substr(kLayer.size());
    if (particle.empty()) return true;
    // A Hangul syllable takes 3 bytes in UTF-8, so the size picks the list: "레이어를" leaves 3 bytes
    // and matches "를", "레이어에서" leaves 6 and matches "에서".
    if (particle.size() == 3) return std::find(std::begin(kOneSyllable), std::end(kOneSyllable), particle) != std::end(kOneSyllable);
    if (particle.size() == 6) return std::find(std::begin(kTwoSyllable), std::end(kTwoSyllable), particle) != std::end(kTwoSyllable);
    return false;
  }
  return rest == "layer" || rest == "layers";
}

void sort_mentions_by_span(std::vector<LayerMention>& mentions) {
  std::stable_sort(mentions.begin(), mentions.end(), [](const LayerMention& a, const LayerMention& b) {
    std::size_t sa = a.end - a.start, sb = b.end - b.start;
    // A mention of "wall-ext" (8 bytes) comes before one of "wall" (4), so going through the list
    // in order meets the longer name before one nested in it.
    if (sa != sb) return sa > sb;
    if (a.introduced != b.introduced) return a.introduced;
    return a.start < b.start;
  });
}

void sort_mentions_by_start(std::vector<LayerMention>& mentions) {
  std::stable_sort(mentions.begin(), mentions.end(),
                   [](const LayerMention& a, const LayerMention& b) { return a.start < b.start; });
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string clean_context_text(std::string_view in) {
  constexpr std::size_t kMaxChars = 255;
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < in.size() && kept < kMaxChars) {
    char32_t c = text::next_scalar(in, i);
    // A dropped character does not count towards the limit, which is in characters, not bytes: 255
    // Hangul syllables make 765 bytes.
    if (text::is_control(c)) continue;
    // Unicode does not class these two as control characters, so they need a test of their own.
    if (c == 0x2028 || c == 0x2029) c = ' ';
    else if (c == '`') c = '\'';
    text::append_utf8(out, c);
    ++kept;
  }
  return out;
}

}  // namespace vq::agent
