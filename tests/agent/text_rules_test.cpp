/*
 * Exercises the text helpers that find words and layer names in a request, order the mentions
 * found and shorten context text. Most checks are tables of input and expected result, with the
 * input printed on failure. English and Korean cases are mixed because the word boundary rules
 * differ between the helpers.
 */
#include <gtest/gtest.h>

#include "agent/text_rules.hpp"

namespace vq::agent {
namespace {

TEST(TextRules, WordTests) {
  // A letter before the word blocks the match, while Hangul directly after it does not.
  EXPECT_TRUE(request_has_word("Classify the layers", "classify"));
  EXPECT_FALSE(request_has_word("reclassify", "classify"));
  EXPECT_TRUE(request_has_word("분류 classify해줘", "classify"));
  EXPECT_TRUE(request_has_word("WHY not", "why"));

  struct Starts {
    std::string text, prefix;
    bool yes;
  };
  // Here Hangul does continue a word: "layer벽" fails like "layers", whereas a colon, a hyphen or
  // the end of the text closes the prefix.
  for (auto c : std::vector<Starts>{{"layers of walls", "layer", false},
                                    {"layer: walls", "layer", true},
                                    {"layer벽", "layer", false},
                                    {"layer", "layer", true},
                                    {"lay", "layer", false},
                                    {"layer-1", "layer", true}}) {
    EXPECT_EQ(starts_with_word(c.text, c.prefix), c.yes) << c.text;
  }
  // Surrounding spaces, quotes, brackets and backticks are ignored, and a particle may follow the
  // noun: 에서 passes but 에서도 does not. Upper case fails, so callers must lower the text first.
  for (auto [text, yes] : std::vector<std::pair<std::string, bool>>{{" 레이어를 ", true},
                                                                     {"\"(레이어)\"", true},
                                                                     {"레이어들", false},
                                                                     {"레이어에서", true},
                                                                     {"레이어", true},
                                                                     {"레이어에서도", false},
                                                                     {"LAYER", false},
                                                                     {"layers:", true},
                                                                     {"`layer`", true},
                                                                     {"  ", false},
                                                                     {"레이", false}}) {
    EXPECT_EQ(is_layer_word(text), yes) << text;
  }
  EXPECT_TRUE(is_name_delimiter(U'\u3000'));
  EXPECT_TRUE(is_name_delimiter(U'}'));
  EXPECT_FALSE(is_name_delimiter(U'-'));
}

TEST(TextRules, MentionOrderings) {
  // Spans are 5 long for a and 9 for the rest. In that tie b leads through its first flag,
  // although it starts last; d and c follow by start, 1 before 2.
  std::vector<LayerMention> m = {{"a", 0, 5, false, false}, {"b", 10, 19, true, false}, {"c", 2, 11, false, false},
                                 {"d", 1, 10, false, false}};
  sort_mentions_by_span(m);
  EXPECT_EQ(m[0].layer_name + m[1].layer_name + m[2].layer_name + m[3].layer_name, "bdca");
  sort_mentions_by_start(m);
  EXPECT_EQ(m[0].layer_name + m[1].layer_name + m[2].layer_name + m[3].layer_name, "adcb");
}

TEST(TextRules, CleanContextText) {
  EXPECT_EQ(clean_context_text(std::string(300, 'x')), std::string(255, 'x'));
  // Tab, newline, U+0085 and DEL vanish, the backtick becomes an apostrophe and U+2028 becomes a
  // space.
  EXPECT_EQ(clean_context_text("a\tb\nc`d\u2028e\u0085f\x7f"), "abc'd ef");
  // Dropped characters do not count toward the 255.
  EXPECT_EQ(clean_context_text(std::string(10, '\n') + std::string(255, '\xEA') .substr(0, 0) + std::string(256, 'y')),
            std::string(255, 'y'));
  // This syllable takes three bytes in UTF-8, so 255 of them are 765 bytes: the limit counts
  // characters, not bytes.
  std::string hangul;
  for (int i = 0; i < 300; ++i) hangul += "벽";
  std::string cut;
  for (int i = 0; i < 255; ++i) cut += "벽";
  EXPECT_EQ(clean_context_text(hangul), cut);
  EXPECT_EQ(clean_context_text(""), "");
}

}  // namespace
}  // namespace vq::agent
