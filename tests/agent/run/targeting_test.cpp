/*
 * Checks the rules that decide, before the model is asked, what a request may touch: the canvas
 * action mode, the layers it is limited to, the terms to investigate, and the targets and ids
 * approved for the run. The first three are computed by plain functions of the request and the
 * canvas, which are tested with tables of requests. `prepare_run_targets` brings such results
 * together on the run context, and `prepare()` below builds the input it needs. The functions that
 * take a request as an argument expect it lowercased already, so the tables lower it first where
 * it has capitals.
 */
#include <gtest/gtest.h>

#include "agent/request_intent.hpp"
#include "agent/run/targeting.hpp"
#include "util/text.hpp"

namespace vq::agent {
namespace {

// Builds a canvas from names alone; the other two fields of each layer stay unset.
CanvasContext layers(std::vector<std::string> names) {
  CanvasContext c;
  for (auto& n : names) c.layers.push_back({n, std::nullopt, std::nullopt});
  return c;
}

TEST(CanvasActionModeRule, ByIntentNegationQuestionAndWords) {
  // The intent is given by hand here, so the rules show one at a time. A query intent gives none
  // even with a grouping verb, and so does a negation or a question. "tell me and group all" still
  // classifies, as asking to be told something does not cancel the verb. Limiting the verb to one
  // kind of thing, as in "벽만", turns classify into make_component.
  struct Case {
    std::string intent;
    std::string request;
    CanvasActionMode mode;
  } cases[] = {
      {"mutation", "전체 분류해줘", CanvasActionMode::classify},
      {"query", "벽 레이어를 분류해줘", CanvasActionMode::none},
      {"mutation", "분류하지 말고 그대로 둬", CanvasActionMode::none},
      {"mutation", "두 카드를 합쳐", CanvasActionMode::merge},
      {"mutation", "어떻게 합쳐?", CanvasActionMode::none},
      {"mutation", "please do not merge", CanvasActionMode::none},
      {"mutation", "tell me and group all", CanvasActionMode::classify},
      {"mutation", "결과 알려줘", CanvasActionMode::none},
      {"mutation", "why group", CanvasActionMode::none},
      {"mutation", "컴포넌트 그룹화", CanvasActionMode::classify},
      {"mutation", "벽만 분류해줘", CanvasActionMode::make_component},
      {"mutation", "只分组墙", CanvasActionMode::make_component},
  };
  for (auto& c : cases)
    EXPECT_EQ(compute_canvas_action_mode(c.intent, text::to_lower(c.request)), c.mode) << c.request;
}

// From the request as typed: the classifier's intent, then the mode.
TEST(CanvasActionModeRule, FromTypedKoreanRequests) {
  // Naming an element such as a wall gives make_component, while the layers in general or the
  // drawing itself give classify. A negated part cancels the whole request: "벽만 묶어줘, 문은 묶지 마" asks
  // to group the walls and still gives none.
  struct Case {
    std::string request;
    CanvasActionMode mode;
  } cases[] = {
      {"벽체만 컴포넌트로 묶어줘", CanvasActionMode::make_component},
      {"문만 묶어 줘", CanvasActionMode::make_component},
      {"벽만 묶으세요", CanvasActionMode::make_component},
      {"벽체를 묶어줘", CanvasActionMode::make_component},
      {"벽만 묶어서 알려줘", CanvasActionMode::make_component},
      {"레이어를 묶어줘", CanvasActionMode::classify},
      {"묶어서 보여줘", CanvasActionMode::classify},
      {"분류해서 보여줘", CanvasActionMode::classify},
      {"도면을 자동 분류해줘", CanvasActionMode::classify},
      {"도면 전체를 분류해줘", CanvasActionMode::classify},
      {"전체 도면을 자동 분류해줘", CanvasActionMode::classify},
      {"도면을 자동으로 분류해줘", CanvasActionMode::classify},
      {"이 도면을 분류해줘", CanvasActionMode::classify},
      {"이 도면 분류해줘", CanvasActionMode::classify},
      // "이" before anything but the drawing points at what to classify.
      {"이 레이어를 분류해줘", CanvasActionMode::make_component},
      {"이 객체를 분류해줘", CanvasActionMode::make_component},
      {"이 컴포넌트를 분류해줘", CanvasActionMode::make_component},
      {"도면의 벽만 분류해줘", CanvasActionMode::make_component},
      {"묶지 마", CanvasActionMode::none},
      {"벽만 묶어줘, 문은 묶지 마", CanvasActionMode::none},
      {"분류하지 마", CanvasActionMode::none},
      {"어떻게 묶어?", CanvasActionMode::none},
      {"벽을 묶어도 될까?", CanvasActionMode::none},
  };
  for (auto& c : cases) {
    // The intent comes from the classifier, so a change to its word lists can break this table
    // even when the mode rule is untouched.
    auto intent = classify_request_intent("autocad", c.request);
    EXPECT_EQ(compute_canvas_action_mode(intent, text::to_lower(c.request)), c.mode) << c.request;
  }
}

TEST(LayerScopeRule, MentionsAndTheirTies) {
  // `unresolved` means that the request speaks of a layer but no canvas name could be tied to it;
  // without a layer word the scope is just empty. Names come back in canvas spelling, so "wa"
  // gives WA. In "turn on layer wa" the word "on" is not taken as a name although such a layer
  // exists, while in "on 레이어" it is. For "wa-2" the shorter WA inside it is not reported, and of
  // Wall and WALL the first on the canvas wins.
  struct Case {
    const char* name;
    std::vector<std::string> canvas;
    std::string request;
    std::vector<std::string> scope;
    bool unresolved;
  } cases[] = {
      {"name before the layer word", {"벽체"}, "벽체 레이어를 숨겨", {"벽체"}, false},
      {"particle glued to the name", {"벽체"}, "레이어 벽체를 숨겨", {}, true},
      {"generic english word", {"on", "WA"}, "turn on layer wa", {"WA"}, false},
      {"name before korean layer word", {"on"}, "on 레이어 숨겨", {"on"}, false},
      {"longer overlapping name wins", {"WA", "WA-2"}, "레이어 wa-2", {"WA-2"}, false},
      {"only a layer word between", {"WA", "WB"}, "wa 레이어 wb", {"WB"}, false},
      {"case folded once", {"Wall", "WALL"}, "wall layer", {"Wall"}, false},
      {"one-character names never count", {"A"}, "layer a", {}, true},
      {"no layer word, no mention", {"벽체"}, "벽체 숨겨", {}, false},
  };
  for (auto& c : cases) {
    auto s = compute_layer_scope(text::to_lower(c.request), layers(c.canvas));
    EXPECT_EQ(s.names, c.scope) << c.name;
    EXPECT_EQ(s.unresolved, c.unresolved) << c.name;
    EXPECT_FALSE(s.overflow) << c.name;
  }
}

TEST(LayerScopeRule, SelectedLayersAndOverflow) {
  // The padded canvas name and the lowercase selection still meet, and the result is the trimmed
  // canvas spelling.
  auto ctx = layers({" Walls ", "Doors"});
  ctx.selected_layer_names = {"walls"};
  auto s = compute_layer_scope("선택한 레이어만 보여줘", ctx);
  EXPECT_EQ(s.names, (std::vector<std::string>{"Walls"}));
  EXPECT_FALSE(s.unresolved);
  ctx.selected_layer_names.clear();
  // The request points at a selection, but nothing is selected, so the scope is unresolved instead
  // of widening to all layers.
  EXPECT_TRUE(compute_layer_scope("선택한 레이어만 보여줘", ctx).unresolved);
  EXPECT_TRUE(compute_layer_scope("layer walls", std::nullopt).unresolved);

  std::vector<std::string> names;
  std::string request;
  // Gives L10 to L26. The numbers start at 10 so that no name is the beginning of another, as L1
  // would be of L10, and all 17 count as separate mentions.
  for (int i = 0; i < 17; ++i) {
    names.push_back("L" + std::to_string(10 + i));
    request += "l" + std::to_string(10 + i) + " 레이어, ";
  }
  auto big = compute_layer_scope(request, layers(names));
  // Too many names are not cut to a shorter list: the scope comes back empty and `overflow` tells
  // this apart from a name that was not found.
  EXPECT_TRUE(big.names.empty());
  EXPECT_TRUE(big.overflow);
  EXPECT_FALSE(big.unresolved);
}

TEST(InvestigationTerms, AliasesFoldedAndCut) {
  CanvasContext ctx;
  ctx.object_evidence.emplace();
  ctx.object_evidence->status = "degraded";
  // "chair" brings in "seat" and "의자", so "Seat" adds nothing once it is lowercased. The order
  // follows the concepts, each one ahead of its aliases.
  ctx.object_evidence->target_concepts = {"chair", "Seat", "bed"};
  EXPECT_EQ(compute_investigation_terms(ctx), (std::vector<std::string>{"chair", "seat", "의자", "bed", "침대"}));
  ctx.object_evidence->target_concepts.clear();
  // Twenty different concepts are cut to 16 terms; unlike the layer scope, this list is shortened,
  // not emptied.
  for (int i = 0; i < 20; ++i) ctx.object_evidence->target_concepts.push_back("c" + std::to_string(i));
  EXPECT_EQ(compute_investigation_terms(ctx).size(), 16u);
}

// A verified candidate whose key and locator are both the block name and which sits on a single
// layer, so a layer scope either keeps it or drops it.
CanvasObjectCandidate block_candidate(std::string block, std::string layer) {
  CanvasObjectCandidate c;
  c.kind = "block";
  c.key = block;
  c.concept_name = "chair";
  c.decision = "verified";
  c.source = "name";
  c.posterior = 0.99;
  c.locator = CanvasObjectLocator{CanvasObjectLocator::Type::block_name, block, {}, {}};
  c.layer_names = {layer};
  return c;
}

struct Prepared {
  AgentRunContext run;
  SoftwareAgentRunInput input;
};

// Fills the run fields that `prepare_run_targets` reads before calling it. The intent is fixed to
// "view", so the classifier plays no part, and the tools matter by name alone.
Prepared prepare(std::string platform, std::string request, std::optional<CanvasContext> ctx,
                 std::vector<std::string> tools = {}) {
  Prepared p;
  p.run.platform = platform;
  p.run.intent = "view";
  p.run.request_lower = text::to_lower(request);
  for (auto& t : tools) p.run.tools.push_back(AgentToolSpec{{}, t, "", "", nullptr, 60, false, 0});
  p.input.platform = platform;
  p.input.text = request;
  p.input.canvas_context = std::move(ctx);
  prepare_run_targets(p.run, p.input);
  return p;
}

// The duplicates are deliberate: two card ids and two block names that differ only in case, with
// the blocks on different layers. Any status but "ready" gives partial coverage and no candidates.
CanvasContext evidence_context(std::string status) {
  CanvasContext ctx = layers({"A-FURN", "A-WALL"});
  ctx.components = {{"card-1", "의자"}, {"CARD-1", "dup"}};
  ctx.object_evidence.emplace();
  auto& e = *ctx.object_evidence;
  e.platform = "autocad";
  e.status = status;
  e.coverage = status == "ready" ? "full" : "partial";
  e.target_concepts = {"chair"};
  if (status == "ready") e.candidates = {block_candidate("CHAIR-01", "A-FURN"), block_candidate("chair-01", "A-WALL")};
  return ctx;
}

TEST(PrepareTargets, ApprovedTargetsFollowTheScope) {
  auto p = prepare("autocad", "의자 보여줘", evidence_context("ready"), {"query-entities"});
  const auto& s = p.run.verification;
  // The two blocks fold into one and the first spelling stays, but the layers of both are kept as
  // evidence. The card ids fold in the same way.
  EXPECT_EQ(s.approved_block_names, (std::vector<std::string>{"CHAIR-01"}));
  EXPECT_TRUE(s.approved_targets_present);
  EXPECT_TRUE(s.object_display_requested);
  // Offering query-entities does not force an investigation while approved targets are at hand.
  EXPECT_FALSE(s.object_investigation_required);
  EXPECT_EQ(s.evidence_ids.layer_names, (std::vector<std::string>{"A-FURN", "A-WALL"}));
  EXPECT_EQ(s.evidence_ids.component_ids, (std::vector<std::string>{"card-1"}));

  // A layer scope keeps only candidates on its layers.
  p = prepare("autocad", "A-WALL 레이어의 의자 보여줘", evidence_context("ready"));
  EXPECT_EQ(p.run.layer_scope, (std::vector<std::string>{"A-WALL"}));
  // The scope has to be applied before the names are folded. Folding first would keep CHAIR-01,
  // which is on A-FURN, and the scope would then leave nothing.
  EXPECT_EQ(p.run.verification.approved_block_names, (std::vector<std::string>{"chair-01"}));

  // A named layer that the canvas lacks: nothing approved, scope invalid.
  p = prepare("autocad", "없는 레이어의 의자 보여줘", evidence_context("ready"));
  EXPECT_TRUE(p.run.verification.named_layer_missing);
  EXPECT_FALSE(p.run.verification.approved_targets_present);
}

TEST(PrepareTargets, DegradedEvidenceOnlyFeedsTheInvestigation) {
  // The tool is offered on both platforms and both get the search terms, but the investigation is
  // required on autocad alone.
  for (std::string platform : {"autocad", "rhino"}) {
    auto ctx = evidence_context("degraded");
    ctx.object_evidence->platform = platform;
    auto p = prepare(platform, "의자 보여줘", ctx, {"query-entities"});
    const auto& s = p.run.verification;
    EXPECT_FALSE(s.approved_targets_present);
    // A degraded scan adds none of its candidates, and with evidence sent
    // the drawing's own layers are not taken in its place.
    EXPECT_TRUE(s.evidence_ids.layer_names.empty());
    EXPECT_EQ(s.investigation_terms, (std::vector<std::string>{"chair", "seat", "의자"}));
    EXPECT_EQ(s.object_investigation_required, platform == "autocad") << platform;
  }
  // Without the query tool there is nothing to investigate with.
  auto p = prepare("autocad", "의자 보여줘", evidence_context("degraded"));
  EXPECT_FALSE(p.run.verification.object_investigation_required);
}

// What a run's canvas action may name: with object evidence sent, only what
// the evidence approves (and the cards); without it, the drawing's own layers
// and the buckets the user selected.
TEST(PrepareTargets, CanvasEvidenceWidensOnlyWithoutObjectEvidence) {
  auto only_wall = layers({"A-WALL", "A-DOOR"});
  only_wall.components = {{"card-1", "벽"}};
  only_wall.selected_bucket_targets = {{"category", "OST_Doors", "문"}};
  only_wall.object_evidence.emplace();
  auto& e = *only_wall.object_evidence;
  e.platform = "autocad";
  e.status = "ready";
  e.coverage = "full";
  e.target_concepts = {"wall"};
  e.candidates = {block_candidate("WALL-A", "A-WALL")};
  // A copy of the same canvas without the evidence, so the two cases differ in nothing else.
  auto without = only_wall;
  without.object_evidence.reset();

  struct Case {
    const char* what;
    CanvasContext ctx;
    std::vector<std::string> layers;
    std::vector<std::string> buckets;
  } cases[] = {
      {"evidence approving A-WALL", only_wall, {"A-WALL"}, {}},
      {"no evidence sent", without, {"A-WALL", "A-DOOR"}, {"OST_Doors"}},
  };
  for (const auto& c : cases) {
    auto p = prepare("autocad", "벽만 그룹화해줘", c.ctx);
    const auto& ids = p.run.verification.evidence_ids;
    EXPECT_EQ(ids.layer_names, c.layers) << c.what;
    EXPECT_EQ(ids.bucket_ids, c.buckets) << c.what;
    // The card id is allowed in both cases, since cards do not depend on the object evidence.
    EXPECT_EQ(ids.component_ids, (std::vector<std::string>{"card-1"})) << c.what;
  }
}

}  // namespace
}  // namespace vq::agent
