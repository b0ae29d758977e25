/*
 * Pins the concept keyword table and the rules that read it. The first test fixes rows, keywords
 * and parents. The later ones pass names through whole-token matching, then through the
 * child-to-parent relation, and finally through the check that combines both for a candidate and
 * the names nested in it. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "agent/canvas/concepts.hpp"

namespace vq::agent {
namespace {

TEST(Concepts, KeywordTableIsExact) {
  // Compared index by index below, so the order of rows and of keywords within a row counts as
  // well as the content. A keyword added to the table has to be added here at the same position.
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> golden = {
      {"dimension", {"DIM", "DIMENSION", "치수", "치수선"}},
      {"text", {"TEXT", "TXT", "문자"}},
      {"hatch", {"HATCH", "HAT", "해치"}},
      {"symbol", {"SYM", "기호"}},
      {"sheet_frame", {"SHEET", "도곽"}},
      {"detail", {"DET", "상세"}},
      {"centerline", {"CEN", "중심", "중심선"}},
      {"grid", {"GRID", "AXIS", "축선"}},
      {"wall", {"WALL", "벽", "벽체"}},
      {"wall_major", {"내력벽", "구조벽", "옹벽", "전단벽", "외벽"}},
      {"wall_minor", {"조적", "경량", "칸막이", "가벽"}},
      {"curtain_wall", {"CURTAIN", "MULLION", "커튼월"}},
      {"door", {"DOOR", "문", "방화문", "현관문", "출입문"}},
      {"window", {"WIN", "WINDOW", "창", "창문"}},
      {"column", {"COL", "COLUMN", "PILLAR", "기둥"}},
      {"beam", {"BEAM", "GIRDER", "JOIST", "보", "거더", "철골보"}},
      {"slab", {"SLAB", "FLOOR", "바닥", "슬래브"}},
      {"stair", {"STAIR", "STAIRCASE", "STEP", "계단"}},
      {"roof", {"ROOF", "지붕"}},
      {"foundation", {"FDN", "FOOTING", "FOUNDATION", "기초"}},
      {"furniture", {"FUR", "FURNITURE", "가구"}},
      {"chair", {"CHAIR", "SEAT", "의자"}},
      {"desk", {"DESK", "책상"}},
      {"table", {"TABLE", "테이블"}},
      {"sofa", {"SOFA", "소파"}},
      {"bed", {"BED", "침대"}},
      {"casework", {"CASEWORK", "붙박이", "붙박이장"}},
      {"fixture", {"FIX", "FIXTURE", "SAN", "EQUIP", "위생"}},
  };
  const auto& table = concept_keyword_table();
  // Fatal on a mismatch, because the loop indexes the table up to golden.size() and would read
  // past the end of a shorter one.
  ASSERT_EQ(table.size(), golden.size());
  for (std::size_t i = 0; i < golden.size(); ++i) {
    EXPECT_EQ(table[i].concept_name, golden[i].first);
    EXPECT_EQ(table[i].keywords, golden[i].second) << golden[i].first;
  }
  for (std::string_view c : {"bed", "desk", "sofa", "chair", "table", "casework"}) EXPECT_EQ(concept_parent(c), "furniture");
  for (std::string_view c : {"wall_major", "wall_minor", "curtain_wall"}) EXPECT_EQ(concept_parent(c), "wall");
  // The two loops above prove nine parents, six under furniture and three under wall. Counting the
  // rows that have a parent catches a tenth one they don't name.
  std::size_t with_parent = 0;
  for (const auto& row : table) with_parent += !concept_parent(row.concept_name).empty();
  EXPECT_EQ(with_parent, 9u);
}

TEST(Concepts, NameMatching) {
  struct Case {
    std::string text;
    std::string concept_name;
    bool named;
  };
  // A keyword has to fill a whole token. Underscore, hyphen, space and a switch between Hangul and
  // Latin end a token, so "A문B" names a door but "문짝" does not. Digits stay attached to Latin
  // letters: "BEDS2" fails while "문1" passes. Plurals are not decided by length alone, since
  // "beds" is accepted but "WINS", "HATS" and "SANS" are not. "외벽" gives wall_major without also
  // giving its parent wall.
  const Case cases[] = {
      {"DOOR_A", "door", true},
      {"doors", "door", true},
      {"출입문들", "door", true},
      {"외부 문", "door", true},
      {"DOORWAY", "door", false},
      {"문짝", "door", false},
      {"BEDS2", "bed", false},
      {"HATCHES", "hatch", true},
      {"AXISES", "grid", true},
      {"AXISS", "grid", false},
      {"WINDOWS", "window", true},
      {"WINS", "window", false},
      {"win-01", "window", true},
      {"Wall", "wall", true},
      {"WALLS", "wall", true},
      {"WALLPAPER", "wall", false},
      {"벽", "wall", true},
      {"벽들", "wall", true},
      {"외벽", "wall_major", true},
      {"외벽", "wall", false},
      {"HAT", "hatch", true},
      {"HATS", "hatch", false},
      {"BED", "bed", true},
      {"beds", "bed", true},
      {"DOOR\u200b", "door", false},
      {"\u00adDOOR", "door", false},
      {"DOOR", "toilet", false},
      {"DOOR", "Door", false},
      {"STAIRCASES", "stair", true},
      {"SEATS", "chair", true},
      {"FIXTURES", "fixture", true},
      {"SANS", "fixture", false},
      {"DOORé", "door", true},
      {"A문B", "door", true},
      {"문1", "door", true},
      {"DOOR문짝", "door", true},
      {"", "door", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_matches_concept(c.text, c.concept_name), c.named) << c.text << " / " << c.concept_name;
}

TEST(Concepts, SubConcepts) {
  // The first argument is the child and the second the parent. The relation is strict, so a
  // concept is not its own sub-concept, and a name absent from the table gives false.
  EXPECT_FALSE(is_sub_concept("furniture", "bed"));
  EXPECT_TRUE(is_sub_concept("bed", "furniture"));
  EXPECT_FALSE(is_sub_concept("wall", "wall"));
  EXPECT_TRUE(is_sub_concept("curtain_wall", "wall"));
  EXPECT_FALSE(is_sub_concept("chair", "wall"));
  EXPECT_FALSE(is_sub_concept("toilet", "furniture"));
}

TEST(Concepts, NestedNamesAgree) {
  struct Case {
    std::optional<std::string> name;
    std::string concept_name;
    std::vector<std::string> nested;
    bool agree;
  };
  // Parent and child agree in either direction: a "bed" candidate may be called FURNITURE, and a
  // "furniture" one may contain SOFA. Siblings clash, so adding DESK to a chair turns the first
  // row false. BLK-17 names no concept and does not count against the candidate, but DOOR does,
  // even when the nested name fits.
  const Case cases[] = {
      {"BLK-17", "chair", {"CHAIR-01", "FURNITURE_SET"}, true},
      {"BLK-17", "chair", {"CHAIR-01", "FURNITURE_SET", "DESK"}, false},
      {"WALL-EXT", "wall_major", {}, true},
      {"FURNITURE", "bed", {"BED-1"}, true},
      {"BED", "furniture", {"SOFA"}, true},
      {"DOOR", "chair", {"CHAIR"}, false},
      {std::nullopt, "chair", {"CHAIR", "창"}, false},
      {std::nullopt, "sofa", {"SOFA", "bed"}, false},
  };
  for (const auto& c : cases) {
    CanvasObjectCandidate cand;
    cand.name = c.name;
    cand.concept_name = c.concept_name;
    EXPECT_EQ(nested_names_agree_with_concept(cand, c.nested), c.agree) << c.name.value_or("-") << " " << c.concept_name;
  }
}

}  // namespace
}  // namespace vq::agent
