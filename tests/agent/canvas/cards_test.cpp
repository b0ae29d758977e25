/*
 * Checks how a drawing's layers and buckets are sorted into cards, and how those cards are then
 * changed. The tests climb from classify_drawing through the card functions and
 * apply_canvas_action to the agent_canvas_change command, which takes and returns JSON. Each
 * change is given the current cards and returns the new list with a message, so the tests pass one
 * result on to the next call. Refused changes throw Error, and its text is compared. kDrawing is
 * shared by several tests, so a change to its rows or their order alters many expected values.
 */
#include <gtest/gtest.h>

#include <map>

#include "agent/canvas/cards.hpp"
#include "agent/canvas/concepts.hpp"
#include "agent/commands.hpp"
#include "support/app_fixture.hpp"
#include "util/error.hpp"

namespace vq::agent {
namespace {

// Ids in order: card-1, card-2, ...
CardIdSource counting_ids() {
  // The count lives on the heap and is shared by copies of the closure, so handing the source over
  // by value does not restart the numbering. Each call to counting_ids starts a new count, which
  // keeps tests independent.
  auto n = std::make_shared<int>(0);
  return [n] { return "card-" + std::to_string(++*n); };
}

std::vector<std::string> names_of(const std::vector<CanvasCard>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c.name);
  return out;
}

// Turns a thrown Error into its text. If nothing is thrown the result is "(none)", which shows up
// as a mismatch in the comparison. Exceptions of other types pass through and fail the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(none)";
}

// The order of the layers matters, since members are expected in drawing order. Two layers share
// the group 벽, so it is the one group with more than one named member, while misc and 0 fall to
// the rest.
const CanvasDrawingRows kDrawing{{"A-WALL", "A-DOOR", "외벽", "WALL-2", "TEXT", "misc", "0"},
                                 {{"category", "OST_Windows", "Windows"}}};

// max_groups counts the rest card too: with 3, two named groups stay. 벽 has two members, and the
// other named groups have one each, so 문자 wins the tie by coming first in the vocabulary. The
// layers of the dropped groups move to 기타 in drawing order, not group by group.
TEST(CanvasClassify, ByTheVocabularyTheRestLastLargestKept) {
  struct Case {
    std::size_t max_groups;
    std::vector<std::string> names;
    std::vector<std::string> rest_layers;
  } cases[] = {
      // Every concept the names name, in the vocabulary's order, then the rest.
      {80, {"문자", "벽", "내력벽", "문", "창", "기타"}, {"misc", "0"}},
      // Three: the largest group stays (벽), then the first of the ties (문자).
      {3, {"문자", "벽", "기타"}, {"A-DOOR", "외벽", "misc", "0"}},
      // One: everything in the rest card, in the drawing's order.
      {1, {"기타"}, {"A-WALL", "A-DOOR", "외벽", "WALL-2", "TEXT", "misc", "0"}},
  };
  for (const auto& c : cases) {
    auto groups = classify_drawing(kDrawing, c.max_groups);
    std::vector<std::string> names;
    for (const auto& g : groups) names.push_back(g.name);
    EXPECT_EQ(names, c.names) << c.max_groups;
    EXPECT_EQ(groups.back().layers, c.rest_layers) << c.max_groups;
  }
  auto all = classify_drawing(kDrawing, 80);
  // The indexes follow the six names expected for a limit of 80: 1 is 벽 and 4 is 창.
  EXPECT_EQ(all[1].layers, (std::vector<std::string>{"A-WALL", "WALL-2"}));
  // A bucket goes by its name, after the layers.
  EXPECT_EQ(all[4].buckets, (std::vector<CanvasBucketTarget>{{"category", "OST_Windows", "Windows"}}));
  // A name hiding a zero-width space names nothing.
  EXPECT_EQ(classify_drawing({{"DO\u200BOR"}, {}}, 80).front().name, "기타");
  // A drawing without rows gives no groups at all, not even the rest card, so back() may only be
  // used on the result for a drawing that has rows.
  EXPECT_TRUE(classify_drawing({}, 80).empty());
}

// Layers named as CAD users name them: the field's layer-naming standards
// (discipline letter, major group, modifiers and their abbreviations),
// plurals and Korean words. Each lands in its group, and few are left over.
TEST(CanvasClassify, StandardLayerNamesFindTheirGroups) {
  // Pairs of layer name and expected group. Neither the first nor the last part of a name decides
  // by itself: A-FLOR-STRS goes to the stairs, but E-POWR-WALL stays with the electrical layers.
  // Each layer name may appear only once, because the results are gathered in a map keyed by name.
  const std::pair<const char*, const char*> named[] = {
      {"A-WALL", "벽"},           {"A-WALL-PATT", "벽"},      {"A-WALL-FULL", "벽"},      {"A-WALL-PRHT", "벽"},
      {"A-WALL-EXTR", "벽"},      {"A-WALL-INTR", "벽"},      {"A-DOOR", "문"},           {"A-DOOR-FRAM", "문"},
      {"A-DOOR-IDEN", "문"},      {"A-GLAZ", "창"},           {"A-GLAZ-SILL", "창"},      {"A-GLAZ-CWMG", "창"},
      {"A-FLOR", "바닥"},         {"A-FLOR-OTLN", "바닥"},    {"A-FLOR-STRS", "계단"},    {"A-FLOR-HRAL", "계단"},
      {"A-FLOR-EVTR", "승강기"},  {"A-FLOR-CASE", "붙박이"},  {"A-FLOR-PFIX", "위생"},    {"A-FURN", "가구"},
      {"A-FURN-FREE", "가구"},    {"A-CLNG", "천장"},         {"A-CLNG-GRID", "천장"},    {"A-ROOF", "지붕"},
      {"A-ROOF-OTLN", "지붕"},    {"A-COLS", "기둥"},         {"A-EQPM", "장비"},         {"A-ANNO-DIMS", "치수"},
      {"A-ANNO-TEXT", "문자"},    {"A-ANNO-NOTE", "문자"},    {"A-ANNO-SYMB", "기호"},    {"A-ANNO-TTLB", "도곽"},
      {"A-ANNO-KEYN", "문자"},    {"A-ANNO-LEGN", "기호"},    {"A-ANNO-REVS", "주석"},    {"A-ANNO-NPLT", "주석"},
      {"A-DETL", "상세"},         {"A-DETL-GENF", "상세"},    {"A-ELEV", "입면"},         {"A-SECT", "단면"},
      {"A-AREA", "건축"},         {"S-COLS", "기둥"},         {"S-BEAM", "보"},           {"S-GRID", "축선"},
      {"S-GRID-IDEN", "축선"},    {"S-FNDN", "기초"},         {"S-FOOT", "기초"},         {"S-SLAB", "바닥"},
      {"S-STRS", "계단"},         {"S-BRAC", "구조"},         {"S-JOIS", "보"},           {"E-LITE", "조명"},
      {"E-LITE-EMER", "조명"},    {"E-POWR", "전기"},         {"E-POWR-WALL", "전기"},    {"E-COMM", "통신"},
      {"M-HVAC", "공조"},         {"M-HVAC-DUCT", "공조"},    {"P-FIXT", "위생"},         {"P-DOMW", "배관"},
      {"P-SANR", "배관"},         {"F-PROT-SPRK", "소방"},    {"C-TOPO", "대지"},         {"C-ROAD", "토목"},
      {"L-PLNT", "조경"},         {"L-PLNT-TREE", "조경"},    {"G-ANNO-TTLB", "도곽"},    {"AE-ELEV", "입면"},
      {"Walls", "벽"},            {"Doors", "문"},            {"COLUMNS", "기둥"},        {"DIMS", "치수"},
      {"창호", "창"},             {"외부창호", "창"},         {"조명", "조명"},           {"천장", "천장"},
      {"0", "기타"},              {"Defpoints", "기타"},      {"Layer1", "기타"},
  };
  CanvasDrawingRows drawing;
  for (const auto& [name, group] : named) drawing.layers.emplace_back(name);
  // Turns the result round, from groups with layers to layers with a group. A layer missing from
  // the result reads as an empty string below, so it is reported as a mismatch under its own name.
  std::map<std::string, std::string> group_of;
  std::size_t rest = 0;
  for (const auto& g : classify_drawing(drawing, 80)) {
    for (const auto& l : g.layers) group_of[l] = g.name;
    if (g.name == kRestCardName) rest = g.layers.size();
  }
  for (const auto& [name, group] : named) EXPECT_EQ(group_of[name], group) << name;
  // Allows at most a tenth in the rest, multiplied out to avoid rounding. With 79 names, seven
  // left over pass (70 against 79) and eight do not (80).
  EXPECT_LE(rest * 10, std::size(named)) << rest << " of " << std::size(named) << " left in the rest";

  // Evidence matching keeps its own reading: a standard abbreviation names no concept there.
  EXPECT_FALSE(name_matches_concept("A-GLAZ", "window"));
  EXPECT_FALSE(name_matches_concept("S-COLS", "column"));
}

TEST(CanvasCards, UserChangesAndTheirRefusals) {
  auto ids = counting_ids();
  // The repeated A-WALL is kept once. The name keeps its outer spaces, here and in the message,
  // although a name of spaces alone is refused below.
  auto made = make_card({}, " 벽 ", {"A-WALL", "A-WALL", "WALL-2"}, {}, ids);
  ASSERT_EQ(made.cards.size(), 1u);
  EXPECT_EQ(made.cards[0], (CanvasCard{"card-1", " 벽 ", {"A-WALL", "WALL-2"}, {}}));
  EXPECT_EQ(made.said, "카드 만듦:  벽 ");
  // Each call continues from the previous result, which gives the new cards the ids card-2 and
  // card-3. The merge, rename and refusal checks below rely on these ids.
  made = make_card(made.cards, "문", {"A-DOOR"}, {}, ids);
  made = make_card(made.cards, "창", {}, {{"category", "OST_Windows", "Windows"}}, ids);

  // The ids are named in reverse, yet the new card stands first, where card-1 stood. It gets a
  // fresh id, card-4, and takes the layers of card-1 and the bucket of card-3.
  auto merged = merge_cards(made.cards, {"card-3", "card-1"}, "외피", ids);
  EXPECT_EQ(names_of(merged.cards), (std::vector<std::string>{"외피", "문"}));
  EXPECT_EQ(merged.cards[0].id, "card-4");
  EXPECT_EQ(merged.cards[0].layers, (std::vector<std::string>{"A-WALL", "WALL-2"}));
  EXPECT_EQ(merged.cards[0].buckets.size(), 1u);
  EXPECT_EQ(merged.said, "카드 2개를 합침: 외피");

  auto renamed = rename_card(merged.cards, "card-2", "출입문");
  EXPECT_EQ(names_of(renamed.cards), (std::vector<std::string>{"외피", "출입문"}));
  // An unknown id is skipped as long as another one matches, and the message counts only cards
  // really removed. When no id matches, the change is refused, as the table below shows.
  auto deleted = delete_cards(renamed.cards, {"card-4", "card-9"});
  EXPECT_EQ(names_of(deleted.cards), (std::vector<std::string>{"출입문"}));
  EXPECT_EQ(deleted.said, "카드 1개를 지움");

  // Filled exactly to the limit, so that adding one more card is what gets refused.
  std::vector<CanvasCard> full;
  for (std::size_t i = 0; i < kCanvasCardsMax; ++i) full.push_back({"c" + std::to_string(i), "n", {"L"}, {}});
  // A single card with 3000 layer names of 400 characters, 1,200,000 in all. It is far below the
  // card limit, so the refusal must come from the total size.
  std::vector<CanvasCard> huge{{"c", "n", std::vector<std::string>(3000, std::string(400, 'x')), {}}};
  // The changes are stored as closures and run in the loop after the table. They capture by
  // reference, so made must still hold its three cards at that point.
  struct Refused {
    const char* what;
    std::function<void()> change;
    std::string_view text;
  } refused[] = {
      {"blank name", [&] { make_card({}, "  ", {"L"}, {}, ids); }, kCardNameInvalid},
      {"tab in name", [&] { rename_card(made.cards, "card-1", "a\tb"); }, kCardNameInvalid},
      {"256 characters", [&] { make_card({}, std::string(256, 'x'), {"L"}, {}, ids); }, kCardNameInvalid},
      {"nothing selected", [&] { make_card({}, "빈 카드", {}, {}, ids); }, kCardWithoutMembers},
      {"513th card", [&] { make_card(full, "n", {"L"}, {}, ids); }, kCardsFull},
      {"unknown card", [&] { rename_card(made.cards, "card-9", "x"); }, kCardNotFound},
      {"one card merged", [&] { merge_cards(made.cards, {"card-1", "card-1"}, "x", ids); }, kMergeNeedsTwo},
      {"nothing deleted", [&] { delete_cards(made.cards, {"card-9"}); }, kCardNotFound},
      {"past what a session holds", [&] { make_card(huge, "n", {"L"}, {}, ids); }, kCardsTooLarge},
  };
  for (const auto& r : refused) EXPECT_EQ(refusal(r.change), r.text) << r.what;
  // 255 characters and an invisible format character pass, as in the run's check.
  EXPECT_NO_THROW(make_card({}, std::string(255, 'x') , {"L"}, {}, ids));
  EXPECT_NO_THROW(make_card({}, "벽\u200B", {"L"}, {}, ids));
}

// An action names its targets as text, which is looked up in the present cards and drawing. The
// cards variable is passed unchanged to every call here, so each case starts from the same three
// cards.
TEST(CanvasCards, ARunsActionLandsOnTheCards) {
  auto ids = counting_ids();
  // Lettered ids can't clash with the numbered ones from counting_ids, so a new card is easy to
  // tell from an old one.
  std::vector<CanvasCard> cards{{"card-a", "벽", {"A-WALL"}, {}}, {"card-b", "문", {"A-DOOR"}, {}}, {"card-c", "창", {}, {}}};
  auto action = [](json::object a) { return a; };

  // The drawing's spelling of the layers the model named in another case.
  auto made = apply_canvas_action(cards, action({{"op", "make_component"}, {"name", "벽체"}, {"layerNames", json::array{"a-wall", "WALL-2"}}}),
                                  kDrawing, ids);
  EXPECT_EQ(made.cards.back(), (CanvasCard{"card-1", "벽체", {"A-WALL", "WALL-2"}, {}}));
  // The bucket is found by its id in another letter case, and the card receives the whole row from
  // the drawing, with its kind and name.
  auto by_bucket = apply_canvas_action(cards, action({{"op", "make_component"}, {"name", "창"}, {"bucketIds", json::array{"ost_windows"}}}),
                                       kDrawing, ids);
  EXPECT_EQ(by_bucket.cards.back().buckets, (std::vector<CanvasBucketTarget>{{"category", "OST_Windows", "Windows"}}));

  // Card ids are matched without regard to case as well. The merged card takes the place of
  // card-b, behind the card that was not merged.
  auto merged = apply_canvas_action(cards, action({{"op", "merge"}, {"name", "개구부"}, {"componentIds", json::array{"CARD-B", "card-c"}}}),
                                    kDrawing, ids);
  EXPECT_EQ(names_of(merged.cards), (std::vector<std::string>{"벽", "개구부"}));

  // A classification replaces every card.
  auto classified = apply_canvas_action(cards, action({{"op", "classify"}, {"maxGroups", 3}}), kDrawing, ids);
  EXPECT_EQ(names_of(classified.cards), (std::vector<std::string>{"문자", "벽", "기타"}));
  EXPECT_EQ(classified.said, "카드 3개로 분류함");

  // Different causes share one refusal text. One missing target is enough: card-a exists, but the
  // merge is refused because card-z does not. This is stricter than delete_cards, which skips
  // unknown ids when another matches.
  struct Gone {
    const char* what;
    json::object action;
    std::string_view text;
  } gone[] = {
      {"layer no longer drawn", {{"op", "make_component"}, {"name", "유리"}, {"layerNames", json::array{"A-GLAZ"}}}, kActionTargetsGone},
      {"card deleted meanwhile", {{"op", "merge"}, {"name", "x"}, {"componentIds", json::array{"card-a", "card-z"}}}, kActionTargetsGone},
      {"foreign op", {{"op", "hide"}}, kActionTargetsGone},
      {"zero groups", {{"op", "classify"}, {"maxGroups", 0}}, kActionTargetsGone},
  };
  for (const auto& g : gone) EXPECT_EQ(refusal([&] { apply_canvas_action(cards, g.action, kDrawing, ids); }), g.text) << g.what;
  // An empty drawing has its own text, so it can be told apart from an action whose targets are
  // gone. The action also leaves out maxGroups, which is allowed.
  EXPECT_EQ(refusal([&] { apply_canvas_action(cards, action({{"op", "classify"}}), {}, ids); }), kNothingToClassify);
}

// Card changes as the page calls them.
TEST(CanvasCommands, ChangesThroughTheDispatcher) {
  test::AppFixture f;
  CommandTable t;
  register_agent_commands(t);
  auto made = f.ok(t, "agent_canvas_change",
                   {{"cards", json::array{}},
                    {"change", json::object{{"op", "make"}, {"name", "벽"}, {"layers", json::array{"A-WALL"}}, {"buckets", json::array{}}}}});
  const auto& card = made.at("cards").as_array().at(0).as_object();
  // Only the prefix is checked, because the command does not use the counting source and the rest
  // of the id is not fixed.
  EXPECT_TRUE(card.at("id").as_string().starts_with("card-"));
  EXPECT_EQ(json::write(card.at("layers")), R"(["A-WALL"])");
  EXPECT_EQ(made.at("said").as_string(), "카드 만듦: 벽");

  // The cards from the first reply are sent back as input, so the reply format must also be
  // accepted as a request. The drawing gives no buckets and the action no maxGroups. A-WALL and
  // misc then make two cards, one of them the rest.
  auto classified = f.ok(t, "agent_canvas_change",
                         {{"cards", made.at("cards")},
                          {"change", json::object{{"op", "action"}, {"action", json::object{{"op", "classify"}}}}},
                          {"drawing", json::object{{"layers", json::array{"A-WALL", "misc"}}}}});
  EXPECT_EQ(classified.at("said").as_string(), "카드 2개로 분류함");

  // The message gives the path to the bad value, with the index in the list. The delete change
  // carries no ids either, but the fault in the cards is the one reported.
  EXPECT_EQ(f.fails(t, "agent_canvas_change", {{"cards", json::array{json::object{{"id", "c"}, {"name", 3}}}}, {"change", json::object{{"op", "delete"}}}}),
            "cards[0].name: invalid type: integer `3`, expected a string");
  // The message lists the accepted operations in a fixed order, so adding or reordering one means
  // changing this text.
  EXPECT_EQ(f.fails(t, "agent_canvas_change", {{"cards", json::array{}}, {"change", json::object{{"op", "copy"}}}}),
            "change.op: unknown variant `copy`, expected one of `make`, `rename`, `merge`, `delete`, `action`");

}

}  // namespace
}  // namespace vq::agent
