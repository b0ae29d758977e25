/*
 * Pins down how plain request text in Korean, English and Chinese is turned into decisions: its
 * intent, which tools are offered, whether it asks for a display change, and whether a
 * classification is limited to certain objects. The tests are tables of a request and the expected
 * answer, run through free functions that share no state. Some tables are linked: the display
 * cases also confirm that the classifier gives the intent they assume. Many rows come in
 * near-identical pairs, where one ending or word flips the result.
 */
#include <gtest/gtest.h>

#include "agent/classification_scope.hpp"
#include "agent/display_request.hpp"
#include "agent/request_intent.hpp"
#include "util/text.hpp"

namespace vq::agent {
namespace {

TEST(RequestIntent, ClassifierTable) {
  struct Case {
    std::string platform, request, intent;
  };
  // A question form outweighs the verb: "삭제해" is a mutation, "삭제해도 되는지" a query. Asking for a list
  // with "만들어" stays a query, but drawing or grouping makes it a mutation even when a list is
  // mentioned. Some verbs depend on the platform: "푸시풀" counts on sketchup and "켜줘" on rhino,
  // while both are plain questions on autocad. English verbs must match as whole words in either
  // case, so "removed" does not match but "MOVE" does.
  std::vector<Case> cases = {
      {"autocad", "", "question"},
      {"autocad", "안녕하세요", "question"},
      {"autocad", "벽을 삭제해", "mutation"},
      {"autocad", "벽을 삭제해도 되는지", "query"},
      {"revit", "rotate the door and tell me the result", "mutation"},
      {"revit", "How do I rotate this?", "query"},
      {"autocad", "레이어를 숨겨줘", "view"},
      {"autocad", "면적표 보여줘", "query"},
      {"autocad", "벽 목록을 만들어", "query"},
      {"autocad", "벽을 그려서 목록으로 보여줘", "mutation"},
      {"sketchup", "푸시풀 해줘", "mutation"},
      {"autocad", "푸시풀 해줘", "question"},
      {"rhino", "레이어 켜줘", "view"},
      {"autocad", "레이어 켜줘", "question"},
      {"autocad", "remove the wall", "question"},
      {"autocad", "  MOVE the door  ", "mutation"},
      {"autocad", "removed", "question"},
      {"autocad", "벽을 어떻게 옮겨?", "query"},
      {"autocad", "把墙分类", "mutation"},
      // 묶다 is the everyday Korean verb for grouping, beside 분류하다 and 그룹화하다.
      {"autocad", "벽체만 컴포넌트로 묶어줘", "mutation"},
      {"autocad", "문만 묶어 줘", "mutation"},
      {"autocad", "벽만 묶으세요", "mutation"},
      {"autocad", "벽체끼리 묶자", "mutation"},
      {"autocad", "묶어서 보여줘", "mutation"},
      {"autocad", "벽 목록을 묶어줘", "mutation"},
      {"autocad", "어떻게 묶어?", "query"},
      {"autocad", "벽을 묶어도 될까?", "query"},
      {"autocad", "묶지 마", "question"},
      {"autocad", "도면을 자동 분류해줘", "mutation"},
  };
  for (auto& c : cases) EXPECT_EQ(classify_request_intent(c.platform, c.request), c.intent) << c.request;
}

TEST(RequestIntent, Predicates) {
  // Confirmation words must stand as words (the longer Korean ones may carry an ending).
  struct Confirm {
    std::string request;
    bool yes;
  };
  // A refusal beats a confirmation in the same request, as in "no, go ahead", and a curly
  // apostrophe in "don't" works like a straight one. "book" and "look" contain "ok" but not as a
  // word. In the same way "네모" and "반응" do not confirm through "네" and "응", whereas "확인했어" does,
  // as "확인" may take an ending.
  for (auto c : std::vector<Confirm>{{"네 진행해", true},
                                     {"삭제하지 마", false},
                                     {"no, go ahead", false},
                                     {"don\u2019t, ok", false},
                                     {"don't", false},
                                     {"look", false},
                                     {"book it", false},
                                     {"네모를 그려", false},
                                     {"반응이 없어", false},
                                     {"확인했어 지워", true},
                                     {"미확인 객체", false},
                                     {"OK", true},
                                     {"ok!", true},
                                     {"Go ahead.", true},
                                     {"응", true},
                                     {"네, 삭제", true},
                                     {"yesterday", false},
                                     {"좋아요", true}}) {
    EXPECT_EQ(request_has_confirmation_words(c.request), c.yes) << c.request;
  }
  EXPECT_TRUE(request_has_delete_words("Delete it"));
  EXPECT_TRUE(request_has_delete_words("정리해줘"));
  EXPECT_FALSE(request_has_delete_words("옮겨줘"));
  EXPECT_TRUE(request_has_script_words("run a lisp"));
  EXPECT_FALSE(request_has_script_words("run a LISP"));  // the caller lower-cases
  EXPECT_TRUE(request_has_mutation_word("please rename it"));
  // An inflected form does not match the bare verb.
  EXPECT_FALSE(request_has_mutation_word("renamed"));

  struct Scope {
    std::string request;
    bool bulk;
  };
  // True needs both a word for everything and a change to make: "전체 목록 보여줘" has no change, and the
  // "all" inside "allow" is not a word. A delete request gives false even with "모든".
  for (auto c : std::vector<Scope>{{"모든 벽을 옮겨", true},
                                   {"모든 벽을 삭제해", false},
                                   {"전체 목록 보여줘", false},
                                   {"allow the move", false},
                                   {"move all doors", true},
                                   {"move everything", true}}) {
    EXPECT_EQ(request_has_all_scope_words("autocad", c.request), c.bulk) << c.request;
  }
}

TEST(RequestIntent, ToolSelectionByGate) {
  std::vector<AgentToolSpec> tools(4);
  static constexpr std::string_view kDel[] = {"지워", "delete"};
  tools[0].name = "query-layers";
  tools[1].name = "delete-objects";
  tools[1].intent_gate = {IntentGateKind::keywords, kDel};
  tools[2].name = "execute-script";
  tools[2].intent_gate = {IntentGateKind::script, {}};
  // No gate is set here, as with query-layers, and both stay in each selection below.
  tools[3].name = "undo";
  auto names = [](const std::vector<const AgentToolSpec*>& v) {
    std::string s;
    for (auto* t : v) s += t->name + ",";
    return s;
  };
  // The request contains "지워" and so opens the keyword gate. The kept tools stay in their input
  // order.
  EXPECT_EQ(names(select_agent_tools(tools, "벽 지워", false)), "query-layers,delete-objects,undo,");
  EXPECT_EQ(names(select_agent_tools(tools, "벽 보여", false)), "query-layers,undo,");
  // The last argument alone admits the script tool, although the request has no script word. It
  // does not open the keyword gate, so delete-objects stays out.
  EXPECT_EQ(names(select_agent_tools(tools, "벽 보여", true)), "query-layers,execute-script,undo,");
}

TEST(DisplayRequest, DetectionTable) {
  struct Case {
    std::string intent, request;
    bool display;
  };
  // A query intent is not a display request even with "보여줘", and neither is the polite question
  // "can you show". Negating a display verb anywhere rules out the whole request: "문은 표시하면 안 돼, 벽만
  // 강조해" is false despite its second half. Negating the hiding is different, so "숨기지 말고 벽만 보여줘" is
  // still true.
  std::vector<Case> cases = {
      {"view", "벽만 보여줘", true},
      {"view", "문을 선택해", true},
      {"view", "확대해줘", true},
      {"view", "벽을 숨겨줘", false},
      {"view", "숨기지 말고 벽만 보여줘", true},
      {"view", "숨기지 마", false},
      {"question", "don't show the doors", false},
      {"question", "do not select anything", false},
      {"view", "문은 표시하면 안 돼, 벽만 강조해", false},
      {"question", "not now, show walls", false},
      {"query", "벽 목록 보여줘", false},
      {"question", "can you show the walls", false},
      {"question", "벽이 표시되게 해줘", false},
      {"question", "안녕하세요", false},
      {"question", "Show the walls", true},
      {"question", "can", false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(detect_display_request(c.intent, c.request), c.display) << c.request;
    // The intents above are what the classifier gives these requests.
    if (c.request != "can") {
      EXPECT_EQ(classify_request_intent("autocad", c.request), c.intent) << c.request;
    }
  }
}

TEST(DisplayRequest, HidePredicatesAndApproval) {
  // The Korean hide words count at the end of a request, with trailing blanks and newlines
  // ignored. "꺼내" (take out) begins with "꺼" (turn off) but must not match, or a request to take
  // something out would hide it.
  for (auto [request, hide] : std::vector<std::pair<std::string, bool>>{{"벽 레이어 꺼", true},
                                                                       {"벽을 숨겨", true},
                                                                       {"벽을 숨겨  \n", true},
                                                                       {"hide walls", true},
                                                                       {"HIDE walls", true},
                                                                       {"숨기지 마", false},
                                                                       {"꺼내", false},
                                                                       {"turn off the grid", true},
                                                                       {"", false}}) {
    EXPECT_EQ(request_has_hide_words(request), hide) << request;
  }
  // Both apostrophe forms count, and "안" negates with or without a space before the verb.
  for (auto [request, neg] : std::vector<std::pair<std::string, bool>>{
           {"don\u2019t hide", true}, {"don't hide", true}, {"안 숨겨", true}, {"안숨겨", true}, {"숨겨", false}}) {
    EXPECT_EQ(request_negates_hide(request), neg) << request;
  }
  struct Approve {
    std::string decision, source;
    double posterior;
    bool ok;
  };
  // A hypothesis needs a posterior of at least 0.90, so 0.8999 fails, and so does NaN, for which
  // each ordered comparison is false. It also needs a suitable source: "name" fails at 1.0. A
  // verified candidate is judged by its source and not its posterior, so "ifc" passes at 0.0 and
  // "revit_category" at -1.0, while "block_nb" fails at 1.0. The decision is case-sensitive.
  for (auto c : std::vector<Approve>{{"hypothesis", "block_nb", 0.90, true},
                                     {"hypothesis", "block_nb", 0.8999, false},
                                     {"hypothesis", "cluster_nb", std::nan(""), false},
                                     {"verified", "ifc", 0.0, true},
                                     {"verified", "revit_category", -1.0, true},
                                     {"verified", "block_nb", 1.0, false},
                                     {"hypothesis", "name", 1.0, false},
                                     {"Verified", "ifc", 1.0, false}}) {
    EXPECT_EQ(is_approved_object_candidate(c.decision, c.source, c.posterior), c.ok) << c.decision << " " << c.source;
  }
}

TEST(ClassificationScope, RestrictionTables) {
  struct Case {
    char lang;
    std::string request;
    bool restricted;
  };
  // In Korean "만" means "only" after a noun but ten thousand after a number, so "벽만" restricts and
  // "3만개" or "십만 개" does not. "모든 벽만" is restricted although it says "모든". A named target
  // restricts without "만" too, as in "벽체를 묶어줘", while a bare "레이어" or "도면" does not. In English a
  // pronoun or a missing target leaves the request unrestricted: "classify these" and "group" are
  // false, "classify doors" is true.
  std::vector<Case> cases = {
      {'k', "레이어 분류해줘", false},      {'k', "모든 레이어를 분류해줘", false}, {'k', "모든 벽만 분류해줘", true},
      {'k', "벽 레이어만 분류해줘", true},  {'k', "도면을 분류해줘", false},      {'k', "3만개 객체 분류해줘", false},
      {'k', "전체 다만 분류해줘", false},   {'k', "정리해줘", false},             {'k', "일괄 그룹화 해줘", false},
      {'k', "십만 개 분류", false},         {'k', "문만으로 그룹화", true},         {'k', "", false},
      // The drawing itself is the whole drawing, not a restricted target.
      {'k', "도면 분류해줘", false},        {'k', "도면을 자동 분류해줘", false},  {'k', "도면 전체를 분류해줘", false},
      {'k', "전체 도면을 자동 분류해줘", false}, {'k', "도면의 벽만 분류해줘", true},
      {'k', "도면을 자동으로 분류해줘", false}, {'k', "이 도면을 분류해줘", false}, {'k', "이 벽만 분류해줘", true},
      // "이" points at the drawing only before 도면; before anything else it names what to classify.
      {'k', "이 도면 분류해줘", false},     {'k', "이 레이어를 분류해줘", true},   {'k', "이 객체를 분류해줘", true},
      {'k', "이 컴포넌트를 그룹화해줘", true}, {'k', "이 레이어 분류해줘", true},
      // 묶다 is found like 분류 and 그룹화.
      {'k', "벽체만 컴포넌트로 묶어줘", true}, {'k', "문만 묶어 줘", true},         {'k', "벽체를 묶어줘", true},
      {'k', "레이어를 묶어줘", false},      {'k', "모든 벽을 묶자", false},
      {'e', "group only the walls", true},  {'e', "classify all the layers", false}, {'e', "classify the layers", false},
      {'e', "please classify these", false}, {'e', "classify doors", true},        {'e', "group", false},
      {'e', "", false},
      {'z', "请把图层分类", false},         {'z', "请把墙分类", true},             {'z', "所有墙分类", false},
      {'z', "分类，。", true},              {'z', "分类 ,.!", false},              {'z', "", false},
  };
  for (auto& c : cases) {
    // Letters other than 'k' and 'e' go to the Chinese rules, so a mistyped row would be judged by
    // those.
    bool got = c.lang == 'k'   ? request_restricts_classification_ko(c.request)
               : c.lang == 'e' ? request_restricts_classification_en(c.request)
                               : request_restricts_classification_zh(c.request);
    EXPECT_EQ(got, c.restricted) << c.lang << " " << c.request;
  }
  // This is the test that tells the two meanings of "만" apart: a stem of digits or Korean number
  // words is a count. An empty stem is not a number.
  for (auto [stem, numeral] : std::vector<std::pair<std::string, bool>>{
           {"3", true}, {"십", true}, {"오백", true}, {"벽", false}, {"", false}}) {
    EXPECT_EQ(is_numeral_stem(stem), numeral) << stem;
  }
}

}  // namespace
}  // namespace vq::agent
