/*
 * Tests the gate that decides, from what is known about a request, whether a tool call may run.
 * Each state is built from a few shared setups, and one table runs a tool and its arguments
 * against a state, expecting "allow" or a refusal reason. Because the rules are tried in order,
 * several cases break more than one rule on purpose to fix which reason wins. The last test covers
 * the name classes and stages assigned to tools.
 */
#include <gtest/gtest.h>

#include "agent/run/verification.hpp"

namespace vq::agent {
namespace {

// "allow" or the refusal's reason code.
std::string verdict(const AgentVerificationState& s, std::string_view tool, std::string_view args) {
  // Malformed argument text throws here and does not count as a refusal.
  auto r = verify_agent_tool_call(s, tool, json::parse(args));
  return r ? std::string(r->at("reason").as_string()) : "allow";
}

AgentVerificationState display_request() {
  AgentVerificationState s;
  s.object_display_requested = true;
  return s;
}

TEST(Verification, RuleTable) {
  AgentVerificationState plain;
  // Neither this state nor the next requests a display, which shows that both refusals work
  // without that flag.
  AgentVerificationState hide;
  hide.hide_refused = true;
  AgentVerificationState bad_scope;
  bad_scope.named_layer_missing = true;

  auto ids = display_request();
  // Mixed case is deliberate: the cases below send "a1" and "B2" and must still match.
  ids.approved_object_ids = {"A1", "b2"};
  ids.approved_targets_present = true;

  auto applied = ids;
  applied.approved_display_applied = true;

  // An approved block name is not yet a target that can be shown. The block first has to be
  // queried, which supplies the handles used as ids.
  auto blocks = display_request();
  blocks.approved_block_names = {"CHAIR-01"};
  auto blocks_expanded = blocks;
  // The queried name differs in case from the approved CHAIR-01 and still counts as expanded. From
  // then on "1F" and "20" are the exact id set that isolate-objects must receive.
  blocks_expanded.queried_block_names = {"chair-01"};
  blocks_expanded.block_instance_handles = {"1F", "20"};
  auto blocks_scoped = blocks;
  // With a layer scope the block query must carry the same layers; without one it must not mention
  // layers at all.
  blocks_scoped.investigation_layers = {"FURN"};

  auto buckets = display_request();
  // Each target is kind, id and name. A call may send it as an object or as a three-element array,
  // and in another order.
  buckets.approved_bucket_targets = {{"category", "OST_Walls", "Walls"}, {"tag", "t1", "Tag 1"}};

  auto investigation = display_request();
  // While an investigation is owed, query-entities must have one exact form and a display reset is
  // refused.
  investigation.object_investigation_required = true;
  investigation.investigation_terms = {"chair"};

  auto empty_display = display_request();

  // The accepted form: types and terms may differ in case from the stored ones, but the numbers
  // must be integers and no member may be added or left out.
  const std::string q = R"({"types":["blockreference"],"limit":80,"offset":0,"spaceMode":"model","queryTerms":["CHAIR"]})";
  struct Case {
    const char* name;
    const AgentVerificationState* state;
    std::string tool, args, expect;
  };
  // The order of the rules shows in the reasons. With clearExisting false the unapproved id "x" is
  // present too, yet the selection rule answers first. Ids must equal the approved set: case and
  // order are free, but one missing or one extra is refused, and so is a plain array in place of
  // an object. Bucket names, by contrast, are compared with their case. showAll true counts as a
  // reset that needs targets ready, while showAll false is judged as a display call and fails as
  // an unapproved target.
  std::vector<Case> cases = {
      {"hide refuses display", &hide, "select-objects", R"({"ids":["1"]})", "object_hide_unsupported"},
      {"hide refuses script", &hide, "execute-script", "{}", "object_hide_unsupported"},
      {"hide lets queries pass", &hide, "query-layers", "{}", "allow"},
      {"invalid scope outside display", &bad_scope, "query-entities", "{}", "invalid_object_scope"},
      {"invalid scope lets others pass", &bad_scope, "query-layers", "{}", "allow"},
      {"no display request: scripts pass", &plain, "execute-script", "{}", "allow"},
      {"no display request: display passes", &plain, "isolate-objects", R"({"ids":[]})", "allow"},
      {"script in display request", &ids, "execute-script", "{}", "object_display_script_forbidden"},
      {"after applied: clear-focus", &applied, "clear-focus", "{}", "object_display_already_applied"},
      {"after applied: queries pass", &applied, "query-layers", "{}", "allow"},
      {"clearExisting false first", &ids, "select-objects", R"({"ids":["x"],"clearExisting":false})",
       "selection_must_replace_existing"},
      {"clearExisting true goes on", &ids, "select-objects", R"({"ids":["B2","a1"],"clearExisting":true})", "allow"},
      {"ids in other case and order", &ids, "isolate-objects", R"({"ids":["b2","a1"]})", "allow"},
      {"one id missing", &ids, "isolate-objects", R"({"ids":["a1"]})", "unapproved_object_target"},
      {"one id extra", &ids, "isolate-objects", R"({"ids":["a1","b2","c3"]})", "unapproved_object_target"},
      {"ids not an object", &ids, "isolate-objects", R"(["a1","b2"])", "unapproved_object_target"},
      {"other display tool", &ids, "zoom-to-objects", R"({"ids":["a1","b2"]})", "unapproved_object_target"},
      {"mutation passes", &ids, "move-objects", "{}", "allow"},
      {"block query approved other case", &blocks, "query-block-instances", R"({"blockName":"chair-01","limit":2000})",
       "allow"},
      {"block query limit 1000", &blocks, "query-block-instances", R"({"blockName":"CHAIR-01","limit":1000})",
       "unapproved_object_target"},
      {"block query limit 2000.0", &blocks, "query-block-instances", R"({"blockName":"CHAIR-01","limit":2000.0})",
       "unapproved_object_target"},
      {"block query with offset", &blocks, "query-block-instances",
       R"({"blockName":"CHAIR-01","limit":2000,"offset":0})", "unapproved_object_target"},
      {"block query layers without scope", &blocks, "query-block-instances",
       R"({"blockName":"CHAIR-01","limit":2000,"layers":["FURN"]})", "unapproved_object_target"},
      {"block query needs scope layers", &blocks_scoped, "query-block-instances",
       R"({"blockName":"CHAIR-01","limit":2000})", "unapproved_object_target"},
      {"block query with scope layers", &blocks_scoped, "query-block-instances",
       R"({"blockName":"CHAIR-01","limit":2000,"layers":["furn"]})", "allow"},
      {"blocks not expanded refuse isolate", &blocks, "isolate-objects", R"({"ids":["1F"]})", "unapproved_object_target"},
      {"expanded blocks with handles", &blocks_expanded, "isolate-objects", R"({"ids":["20","1f"]})", "allow"},
      {"buckets in other order", &buckets, "focus-buckets",
       R"({"targets":[["tag","t1","Tag 1"],{"kind":"category","id":"OST_Walls","name":"Walls"}]})", "allow"},
      {"buckets in other case", &buckets, "focus-buckets",
       R"({"targets":[["tag","t1","tag 1"],{"kind":"category","id":"OST_Walls","name":"Walls"}]})",
       "unapproved_object_target"},
      {"bucket with extra member", &buckets, "focus-buckets",
       R"({"targets":[["tag","t1","Tag 1"],{"kind":"category","id":"OST_Walls","name":"Walls","x":1}]})",
       "unapproved_object_target"},
      {"investigation query exact", &investigation, "query-entities", q, "allow"},
      {"investigation limit 80.0", &investigation, "query-entities",
       R"({"types":["BlockReference"],"limit":80.0,"offset":0,"spaceMode":"model","queryTerms":["chair"]})",
       "invalid_object_investigation_query"},
      {"investigation extra member", &investigation, "query-entities",
       R"({"types":["BlockReference"],"limit":80,"offset":0,"spaceMode":"model","queryTerms":["chair"],"filters":{}})",
       "invalid_object_investigation_query"},
      {"investigation layers without scope", &investigation, "query-entities",
       R"({"types":["BlockReference"],"limit":80,"offset":0,"spaceMode":"model","queryTerms":["chair"],"layers":["A"]})",
       "invalid_object_investigation_query"},
      {"investigation missing offset", &investigation, "query-entities",
       R"({"types":["BlockReference"],"limit":80,"spaceMode":"model","queryTerms":["chair"]})",
       "invalid_object_investigation_query"},
      {"showAll before targets", &empty_display, "apply-layer-visibility", R"({"showAll":true})",
       "object_preparation_without_targets"},
      {"showAll false is a display call", &empty_display, "apply-layer-visibility", R"({"showAll":false})",
       "unapproved_object_target"},
      {"reset while investigation owed", &investigation, "clear-focus", "{}", "object_preparation_without_targets"},
      {"reset with approved buckets", &buckets, "unisolate-objects", "{}", "allow"},
      {"reset with ids", &ids, "clear-focus", "{}", "allow"},
      {"reset with unexpanded blocks", &blocks, "clear-focus", "{}", "object_preparation_without_targets"},
  };
  // The name in the message identifies the case, since several share the same tool and reason.
  for (auto& c : cases) EXPECT_EQ(verdict(*c.state, c.tool, c.args), c.expect) << c.name;

  auto r = verify_agent_tool_call(investigation, "query-entities", json::parse("{}"));
  // Stops before the lookup below, which would read an empty optional if the call were allowed.
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::string(r->at("error").as_string()).starts_with("사전 객체 후보가 비어 있어"));
  // The refusal is compared as written text, so its members must be exactly error and then reason.
  EXPECT_EQ(json::write(*verify_agent_tool_call(hide, "select", json::parse("{}"))),
            R"({"error":"이 CAD에는 승인된 객체만 숨기는 공통 도구가 없어 화면 표시 도구를 실행하지 않았다. isolate/focus/showAll 같은 반대 동작도 허용하지 않는다.","reason":"object_hide_unsupported"})");
}

TEST(Verification, ToolClassesAndStages) {
  // Layer colour and visibility tools count as display tools beside the select, isolate and focus
  // ones, so the display rules apply to them as well.
  for (auto n : {"select", "clear-focus", "focus-buckets", "select-objects", "isolate-objects", "zoom-to-objects",
                 "select-elements", "isolate-elements", "unisolate-objects", "change-layer-color",
                 "isolate-layer-colors", "set-layer-visibility", "apply-layer-visibility"}) {
    EXPECT_TRUE(is_display_tool_name(n)) << n;
  }
  EXPECT_FALSE(is_display_tool_name("Select"));
  // The name alone decides, and its case matters: "Create-wall" does not count. undo is not
  // classed as mutating although it alters the model, and "transform" does not match either, so a
  // new tool's class follows from how it is named.
  for (auto [n, m] : std::vector<std::pair<std::string, bool>>{{"execute-script", true}, {"set-layer-state", true},
                                                                {"rename-layer", true}, {"undo", false},
                                                                {"query-layers", false}, {"Create-wall", false},
                                                                {"insert-text", true}, {"transform", false}}) {
    EXPECT_EQ(is_mutating_tool_name(n), m) << n;
  }
  // The flag moves reading tools from execute to verify: get-capabilities gives execute with false
  // and verify with true. A mutating tool such as move-objects stays in execute even with true,
  // and the fingerprint analysis has its own stage for both values.
  EXPECT_EQ(agent_step_stage_for_tool("get-capabilities", false), "execute");
  EXPECT_EQ(agent_step_stage_for_tool("get-capabilities", true), "verify");
  EXPECT_EQ(agent_step_stage_for_tool("measure-entities", true), "verify");
  EXPECT_EQ(agent_step_stage_for_tool("move-objects", true), "execute");
  EXPECT_EQ(agent_step_stage_for_tool("analyze-layer-fingerprints", false), "fingerprint");
  EXPECT_EQ(agent_step_stage_for_tool("analyze-layer-fingerprints", true), "fingerprint");
}

}  // namespace
}  // namespace vq::agent
