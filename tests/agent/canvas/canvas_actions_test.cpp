/*
 * Pins the steps between a model's answer and a change on the canvas. parse_respond_actions takes
 * a reply and a list of op objects out of loosely shaped JSON, and filter_canvas_actions then
 * keeps an action only if it fits the user's intent and names ids present in CanvasEvidenceIds.
 * The two notice builders decide last whether the user sees the trimmed reply or a fixed refusal
 * text. The larger tests are tables, and action lists are compared as written JSON, so the
 * spelling and order of what is kept count as well.
 */
#include <gtest/gtest.h>

#include <functional>

#include "agent/canvas/canvas_actions.hpp"

namespace vq::agent {
namespace {

using Intent = CanvasActionIntent;

// The text must be an array that holds objects, since each element is read with get_object.
// Malformed element types are therefore tested through parse_respond_actions, which takes the raw
// value.
std::vector<json::object> objects(std::string_view text) {
  std::vector<json::object> out;
  auto parsed = json::parse(text);
  for (const auto& v : parsed.get_array()) out.push_back(v.get_object());
  return out;
}

// Comparing text instead of objects makes a lost key, an altered id or a changed order visible.
// Expected strings have to be spelled the way json::write prints them, without blanks between
// members.
std::string written(const std::vector<json::object>& actions) {
  json::array a;
  for (const auto& o : actions) a.push_back(o);
  return json::write(a);
}

// A wrong shape is not an error here: a bare string, an array, null, a numeric reply or an actions
// member that is an object each give an empty reply or an empty list, and nothing is thrown.
TEST(RespondActions, Parsing) {
  struct Case {
    const char* args;
    const char* reply;
    const char* actions;
  };
  // In the last row eight entries go in and three come out, in their original order. Classify and
  // the op with a leading blank fail the exact match, 3 is no object, one entry has no op and one
  // has a number. The classify with a name survives, as does the unknown key z, because members
  // other than op are left to the filter.
  const Case cases[] = {
      {R"("just text")", "", "[]"},
      {R"([{"op":"classify"}])", "", "[]"},
      {"null", "", "[]"},
      {R"({"reply":" \n 완료했습니다.\u3000\n"})", "완료했습니다.", "[]"},
      {R"({"reply":5,"actions":{"op":"classify"}})", "", "[]"},
      {R"({"reply":"ok","actions":[{"op":"Classify"},{"op":" classify"},{"op":"classify","name":"x"},3,
          {"name":"no op"},{"op":7},{"op":"merge","componentIds":["a","b"],"name":"M"},{"op":"make_component","z":1}]})",
       "ok",
       R"([{"op":"classify","name":"x"},{"op":"merge","componentIds":["a","b"],"name":"M"},{"op":"make_component","z":1}])"},
  };
  for (const auto& c : cases) {
    auto r = parse_respond_actions(json::parse(c.args));
    EXPECT_EQ(r.reply, c.reply) << c.args;
    EXPECT_EQ(written(r.actions), c.actions) << c.args;
  }
}

// An action is kept whole or dropped whole; a bad id is never trimmed out of a list to rescue the
// rest. That is why valid layers beside an unknown bucket still give an empty result.
TEST(RespondActions, Filtering) {
  // The lists are layer names, bucket ids and card ids, in that order. Their mixed case lets the
  // rows show that a-door finds A-Door, while the kept action retains the spelling the model used.
  CanvasEvidenceIds ev{{"A-Door", "가구"}, {"OST_Doors", "F-1"}, {"card-1", "Card-2", "카드"}};
  struct Case {
    const char* name;
    Intent intent;
    const char* actions;
    const char* kept;
  };
  // The rows fix these bounds: maxGroups is an integer from 1 to 80, so 5.0 and the text 5 fail;
  // make_component needs a name and at least one id list, and each list given must be valid; merge
  // needs two or more card ids. An unexpected key such as color, or a name on classify, drops the
  // action.
  const Case cases[] = {
      {"classify keeps classify after make_component", Intent::classify,
       R"([{"op":"make_component","name":"N","layerNames":["A-DOOR"]},{"op":"classify","maxGroups":5}])",
       R"([{"op":"classify","maxGroups":5}])"},
      {"intent none keeps nothing", Intent::none, R"([{"op":"classify"}])", "[]"},
      {"only the first of two", Intent::classify, R"([{"op":"classify","maxGroups":3},{"op":"classify"}])",
       R"([{"op":"classify","maxGroups":3}])"},
      {"classify with a name", Intent::classify, R"([{"op":"classify","name":"x"}])", "[]"},
      {"maxGroups 80", Intent::classify, R"([{"op":"classify","maxGroups":80}])", R"([{"op":"classify","maxGroups":80}])"},
      {"maxGroups 81", Intent::classify, R"([{"op":"classify","maxGroups":81}])", "[]"},
      {"maxGroups 0", Intent::classify, R"([{"op":"classify","maxGroups":0}])", "[]"},
      {"maxGroups -1", Intent::classify, R"([{"op":"classify","maxGroups":-1}])", "[]"},
      {"maxGroups 5.0", Intent::classify, R"([{"op":"classify","maxGroups":5.0}])", "[]"},
      {"maxGroups text", Intent::classify, R"([{"op":"classify","maxGroups":"5"}])", "[]"},
      {"make_component name only", Intent::make_component, R"([{"op":"make_component","name":"N"}])", "[]"},
      {"make_component empty layers", Intent::make_component,
       R"([{"op":"make_component","name":"N","layerNames":[]}])", "[]"},
      {"make_component valid layers, bad buckets", Intent::make_component,
       R"([{"op":"make_component","name":"N","layerNames":["a-door"],"bucketIds":["nope"]}])", "[]"},
      {"make_component buckets only", Intent::make_component,
       R"([{"op":"make_component","name":"문 그룹","bucketIds":["ost_doors","F-1"]}])",
       R"([{"op":"make_component","name":"문 그룹","bucketIds":["ost_doors","F-1"]}])"},
      {"make_component layers and buckets", Intent::make_component,
       R"([{"op":"make_component","name":"N","layerNames":["A-DOOR","가구"],"bucketIds":["F-1"]}])",
       R"([{"op":"make_component","name":"N","layerNames":["A-DOOR","가구"],"bucketIds":["F-1"]}])"},
      {"make_component bad layers, valid buckets", Intent::make_component,
       R"([{"op":"make_component","name":"N","layerNames":["X"],"bucketIds":["F-1"]}])", "[]"},
      {"make_component repeated in case", Intent::make_component,
       R"([{"op":"make_component","name":"N","layerNames":["A-DOOR","a-door"]}])", "[]"},
      {"make_component foreign key", Intent::make_component,
       R"([{"op":"make_component","name":"N","layerNames":["A-DOOR"],"color":"red"}])", "[]"},
      {"make_component without name", Intent::make_component,
       R"([{"op":"make_component","layerNames":["A-DOOR"]}])", "[]"},
      {"make_component under classify intent", Intent::classify,
       R"([{"op":"make_component","name":"N","layerNames":["A-DOOR"]}])", "[]"},
      {"merge one id", Intent::merge, R"([{"op":"merge","name":"M","componentIds":["card-1"]}])", "[]"},
      {"merge two ids", Intent::merge, R"([{"op":"merge","name":"M","componentIds":["CARD-1","card-2"]}])",
       R"([{"op":"merge","name":"M","componentIds":["CARD-1","card-2"]}])"},
      {"merge without ids", Intent::merge, R"([{"op":"merge","name":"M"}])", "[]"},
      {"merge name with tab", Intent::merge, R"([{"op":"merge","name":"M\tN","componentIds":["card-1","card-2"]}])", "[]"},
      {"merge blank name", Intent::merge, R"([{"op":"merge","name":"  ","componentIds":["card-1","card-2"]}])", "[]"},
      {"merge non-ASCII case differs", Intent::merge,
       R"([{"op":"merge","name":"M","componentIds":["card-1","KARTE-Ä"]}])", "[]"},
      {"merge id not a string", Intent::merge, R"([{"op":"merge","name":"M","componentIds":["card-1",2]}])", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(filter_canvas_actions(objects(c.actions), c.intent, ev)), c.kept);
  }
  // The limit on a name counts characters, not bytes. For n = 255 the name is 254 x plus one
  // Korean syllable, which is 257 bytes in UTF-8 and still kept; one more x makes 256 characters
  // and is dropped.
  for (std::size_t n : {255u, 256u}) {
    json::object merge{{"op", "merge"}, {"name", std::string(n - 1, 'x') + "가"}, {"componentIds", json::array{"card-1", "카드"}}};
    EXPECT_EQ(filter_canvas_actions({merge}, Intent::merge, ev).size(), n == 255 ? 1u : 0u) << n;
  }
  // A list is checked against its own evidence list, and an empty one admits nothing.
  CanvasEvidenceIds no_layers{{}, {"card-1"}, {}};
  // The id card-1 does exist in this evidence, but as a bucket id, so using it as a layer name
  // must not succeed.
  EXPECT_TRUE(filter_canvas_actions(objects(R"([{"op":"make_component","name":"N","layerNames":["card-1"]}])"),
                                    Intent::make_component, no_layers)
                  .empty());
  // A bare string is refused even though it spells an op that fits the intent, because an action
  // has to be an object.
  EXPECT_FALSE(is_canvas_action_allowed(Intent::classify, ev, json::value("classify")));
}

TEST(RespondActions, IdListLimitsAndFolding) {
  CanvasEvidenceIds ev;
  json::array ids;
  // Evidence holds L0 to L80 and the action l0 to l80, so each id has a match apart from ASCII
  // case. The refusal of 81 ids can then come only from the length of the list.
  for (int i = 0; i < 81; ++i) {
    ev.layer_names.push_back("L" + std::to_string(i));
    ids.emplace_back("l" + std::to_string(i));
  }
  json::object action{{"op", "make_component"}, {"name", "N"}, {"layerNames", ids}};
  EXPECT_EQ(check_action_id_list(action, "layerNames", 1, ev.layer_names), IdListCheck::invalid);
  ids.pop_back();
  // The action holds its own copy of the list, so the shortened one must be stored again before
  // the check for 80 ids.
  action["layerNames"] = ids;
  EXPECT_EQ(check_action_id_list(action, "layerNames", 1, ev.layer_names), IdListCheck::valid);
  // A missing list is reported as absent and not as invalid. This difference lets make_component
  // pass with buckets alone, while a list that is present but wrong still drops it.
  EXPECT_EQ(check_action_id_list(action, "bucketIds", 1, ev.layer_names), IdListCheck::absent);
  // Distinct after full lower-casing: "Ä" and "ä" repeat each other.
  json::object repeat{{"ids", json::array{"Ä", "ä"}}};
  EXPECT_EQ(check_action_id_list(repeat, "ids", 1, {"Ä", "ä"}), IdListCheck::invalid);
  json::object single{{"ids", json::array{"Ä"}}};
  // The lookup in the evidence folds ASCII letters only, unlike the repeat check above. A capital
  // Ä therefore does not find a small ä, though the two would count as a repeat within one list.
  EXPECT_EQ(check_action_id_list(single, "ids", 1, {"ä"}), IdListCheck::invalid);
  EXPECT_EQ(check_action_id_list(single, "ids", 1, {"Ä"}), IdListCheck::valid);
}

// The two numbers are the actions returned by the model and those kept. The reply is shown if
// something was kept, or if nothing was asked for and nothing returned; otherwise the fixed notice
// replaces it. So 2 returned and 1 kept shows the reply, while 1 returned and 0 kept does not.
TEST(RespondActions, CanvasNotice) {
  EXPECT_EQ(kCanvasActionNotice, "캔버스 변경을 적용하지 않았습니다. 분류 기준과 대상 범위를 확인해 주세요.");
  EXPECT_EQ(build_canvas_action_notice("  done \n", 0, 0, Intent::none), "done");
  EXPECT_EQ(build_canvas_action_notice("done", 0, 0, Intent::classify), kCanvasActionNotice);
  EXPECT_EQ(build_canvas_action_notice(" done", 1, 1, Intent::merge), "done");
  // A plain string parses to an empty reply, so without the notice a user who asked for a card
  // would get a blank answer.
  auto parsed = parse_respond_actions(json::value("text"));
  EXPECT_EQ(build_canvas_action_notice(parsed.reply, 0, 0, Intent::make_component), kCanvasActionNotice);
  // An action the model returned and the run dropped is never claimed, asked for or not.
  EXPECT_EQ(build_canvas_action_notice("I made a card.", 1, 0, Intent::none), kCanvasActionNotice);
  EXPECT_EQ(build_canvas_action_notice("done", 2, 1, Intent::none), "done");
}

// The texts are written out in full so that a change of wording shows up here. The checks have a
// fixed order: hide refusal, missing named layer, then the display cases, which apply only if a
// display was requested and has neither targets nor been applied.
TEST(RespondActions, DisplayRefusalNotice) {
  const std::string hide = "요청한 객체를 정확히 숨길 수 있는 도구가 없어 화면을 변경하지 않았습니다.";
  const std::string layer =
      "명시한 레이어가 현재 캔버스에 없거나 유효하지 않아 모델 전체로 확장하지 않았고 화면을 변경하지 않았습니다. "
      "`0`이 아닌 현재 도면의 정확한 레이어명을 지정해 다시 요청해 주세요.";
  const std::string range =
      "요청한 레이어 범위가 안전한 실행 상한 16개를 넘어 일부만 표시하지 않았습니다. 정확한 레이어를 16개 이하로 "
      "줄여 다시 요청해 주세요.";
  const std::string overflow =
      "모델 공간 최상위 블록 메타데이터에서 부분 검색 후보가 80개를 넘어 안전하게 전체를 검증할 수 없어 화면을 변경하지 "
      "않았습니다. 정확한 레이어명이나 블록명을 지정해 범위를 줄여 주세요. 예: `CHAIR-01 블록만 보여줘`.";
  const std::string not_found =
      "모델 공간 최상위 BlockReference의 블록명·레이어를 완전한 토큰으로 조회했지만 요청 개념과 정확히 일치하는 블록을 "
      "찾지 못해 화면을 변경하지 않았습니다. 중첩 블록 내부나 이름 없는 형상을 의자로 추측하지 않았습니다. 정확한 "
      "블록명 또는 레이어명을 지정해 다시 요청해 주세요. 예: `CHAIR-01 블록만 보여줘`.";
  const std::string locator =
      "수학적 신뢰 기준을 충족한 객체 locator를 찾지 못해 화면을 변경하지 않았습니다. 객체가 블록이나 반복 기하로 "
      "식별되는지 확인하거나 범위를 더 구체적으로 지정해 주세요.";
  struct Case {
    const char* name;
    // Works on a default state, so a row names just the flags its outcome depends on.
    std::function<void(CanvasTargetingState&)> set;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing asked", [](CanvasTargetingState&) {}, "reply"},
      {"hide wins over layer", [](CanvasTargetingState& s) { s.hide_refused = s.named_layer_missing = true; }, hide},
      {"hide without display request", [](CanvasTargetingState& s) { s.hide_refused = true; }, hide},
      {"named layer missing", [](CanvasTargetingState& s) { s.named_layer_missing = true; }, layer},
      {"overflow flags without display request",
       [](CanvasTargetingState& s) { s.layer_range_overflow = s.object_investigation_done = true; }, "reply"},
      {"display with targets", [](CanvasTargetingState& s) {
         s.object_display_requested = true;
         s.approved_object_ids = {"1A"};
         s.layer_range_overflow = true;
       }, "reply"},
      {"display applied", [](CanvasTargetingState& s) {
         s.object_display_requested = s.approved_display_applied = true;
         s.layer_range_overflow = true;
       }, "reply"},
      {"bucket targets count as targets", [](CanvasTargetingState& s) {
         // There are no object ids here; a bucket target alone is enough to keep the reply.
         s.object_display_requested = true;
         s.approved_bucket_targets = {{"tag", "t", "T"}};
       }, "reply"},
      {"layer range", [](CanvasTargetingState& s) {
         // All the overflow flags are set at once, and the layer range text wins because it is
         // tested before the investigation result.
         s.object_display_requested = s.layer_range_overflow = true;
         s.object_investigation_done = s.block_candidate_overflow = true;
       }, range},
      {"investigation overflow", [](CanvasTargetingState& s) {
         s.object_display_requested = s.object_investigation_done = s.block_candidate_overflow = true;
       }, overflow},
      {"overflow before the investigation ran", [](CanvasTargetingState& s) {
         // Block overflow counts only after the investigation is marked done, so this falls
         // through to the locator text.
         s.object_display_requested = s.block_candidate_overflow = true;
       }, locator},
      {"investigation found nothing", [](CanvasTargetingState& s) {
         s.object_display_requested = s.object_investigation_done = true;
       }, not_found},
      {"no locator", [](CanvasTargetingState& s) { s.object_display_requested = true; }, locator},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CanvasTargetingState s;
    c.set(s);
    // The blanks around the reply make the rows that keep it check trimming too.
    EXPECT_EQ(build_display_refusal_notice("  reply \n", s), c.expected);
  }
  CanvasTargetingState applied;
  applied.object_display_requested = applied.approved_display_applied = true;
  // A reply that is already the canvas notice passes through trimmed and is not replaced by a
  // second refusal.
  EXPECT_EQ(build_display_refusal_notice(std::string(kCanvasActionNotice) + " ", applied), kCanvasActionNotice);
  EXPECT_EQ(build_display_refusal_notice(" \t", CanvasTargetingState{}), "");
}

}  // namespace
}  // namespace vq::agent
