#pragma once
// Word splitting and small text tests shared by the agent's keyword rules,
// and the cleaning of one canvas-context text before the model sees it.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq::agent {

// Maximal runs of ASCII letters and digits; everything else separates.
std::vector<std::string_view> ascii_words(std::string_view text);
// Maximal runs of Unicode letters and digits (Hangul and CJK count as letters).
std::vector<std::string_view> alnum_words(std::string_view text);

// Plain substring containment of any keyword.
bool contains_any(std::string_view text, std::span<const std::string_view> keywords);
// Some word equals one of the keywords byte for byte.
bool any_word_in(std::span<const std::string_view> words, std::span<const std::string_view> keywords);
bool has_ascii_word_in(std::string_view text, std::span<const std::string_view> keywords);
bool has_alnum_word_in(std::string_view text, std::span<const std::string_view> keywords);
bool contains_ascii_digit(std::string_view text);

// Some ASCII word of the text equals the word, ASCII letter case ignored.
bool request_has_word(std::string_view text, std::string_view word);
// Unicode white space and " ' ( ) : [ ] ` { }.
bool is_name_delimiter(char32_t c);
// The text begins with the prefix and no Unicode letter or digit follows it.
bool starts_with_word(std::string_view text, std::string_view prefix);
// "layer", "layers", or "레이어" alone or with one Korean particle, after
// dropping surrounding name delimiters.
bool is_layer_word(std::string_view text);

// One place where a canvas layer name occurs in the lower-cased request.
struct LayerMention {
  std::string layer_name;
  std::size_t start = 0;  // byte offsets in the lower-cased request, end exclusive
  std::size_t end = 0;
  bool introduced = false;  // a layer word stands right before it
  bool followed = false;    // a layer word stands right after it
};

// Longest span first; at equal spans introduced first, then smaller start. Stable.
void sort_mentions_by_span(std::vector<LayerMention>& mentions);
// Ascending start. Stable.
void sort_mentions_by_start(std::vector<LayerMention>& mentions);

// The lines joined with "\n", no newline after the last.
std::string join_lines(const std::vector<std::string>& lines);

// Control characters dropped, line/paragraph separators made spaces, backticks
// made apostrophes, at most 255 characters kept.
std::string clean_context_text(std::string_view text);

}  // namespace vq::agent
