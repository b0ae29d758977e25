// The panel's reading of the drawing through the dispatcher, the real bridge
// and a simulated plug-in: the listing as the plug-in answers it, read by the
// reader the run's checks use, becomes the rows the panel draws.
#include <gtest/gtest.h>

#include "agent/bridge_cad_access.hpp"
#include "agent/canvas/cards.hpp"
#include "agent/commands.hpp"
#include "cad/cad_fixture.hpp"

namespace vq::agent {
namespace {

using Script = test::CadToolScript;

// Sends agent_canvas_read through a command table and compares the JSON it returns, or its error
// text, with what a scripted plug-in answered. The constructor registers the CAD access with the
// app and the agent commands in the table, so each call travels from the table over the bridge to
// the plug-in and back. One test covers rows, including malformed ones that are kept but marked
// unusable; the other covers refusals and unreadable listings.
class CanvasRead : public ::testing::Test {
 protected:
  CanvasRead() {
    cad.app.app()->manage(access);
    register_agent_commands(table);
  }
  test::CadFixture cad;
  // Built from cad.bridge, so it has to stay declared after cad: members are initialized in
  // declaration order.
  std::shared_ptr<AgentCadAccess> access = make_bridge_cad_access(cad.bridge);
  CommandTable table;
};

TEST_F(CanvasRead, RowsAsTheProgramReportsThem) {
  auto autocad = cad.authed(cad::CadPlatform::autocad);
  auto revit = cad.authed(cad::CadPlatform::revit);
  // The last two rows are malformed on purpose: one name holds a line break and the other has 513
  // characters. Fields are also left out to show what the reader fills in.
  autocad->script_tool("query-layers",
                       test::answer(test::listing_result(json::array{
                           json::object{{"name", "A-WALL"}, {"visible", true}, {"objectCount", 12}},
                           json::object{{"name", "A-FURN"}, {"visible", true}, {"frozen", true}, {"objectCount", 30}},
                           json::object{{"name", "a\nb"}, {"visible", false}},
                           json::object{{"name", std::string(513, 'x')}}})));
  revit->script_tool("query-buckets",
                     test::answer(test::listing_result(json::array{
                         json::object{{"kind", "category"}, {"id", "OST_Doors"}, {"name", "Doors"}, {"visible", true},
                                      {"objectCount", 8}},
                         json::object{{"kind", std::string(65, 'k')}, {"id", "x"}, {"name", "x"}}})));

  auto layers = cad.app.ok(table, "agent_canvas_read", {{"platform", "autocad"}});
  EXPECT_EQ(json::write(layers.at("kind")), R"("layers")");
  // A missing "frozen" reads as false, but a missing "visible" or "objectCount" becomes null, so
  // the panel can tell unknown from hidden or zero. The bad names are passed on unchanged with
  // usable false instead of being dropped.
  EXPECT_EQ(json::write(layers.at("layers")),
            R"([{"name":"A-WALL","visible":true,"frozen":false,"objectCount":12,"usable":true},)"
            R"({"name":"A-FURN","visible":true,"frozen":true,"objectCount":30,"usable":true},)"
            R"({"name":"a\nb","visible":false,"frozen":false,"objectCount":null,"usable":false},)"
            R"({"name":")" + std::string(513, 'x') + R"(","visible":null,"frozen":false,"objectCount":null,"usable":false}])");
  EXPECT_EQ(json::write(layers.at("limits")), R"({"layers":4096,"selected":1024,"cards":512})");

  // Revit groups by category: its buckets are asked for and read as buckets.
  auto buckets = cad.app.ok(table, "agent_canvas_read", {{"platform", "revit"}, {"clientId", " " + *revit->wait_authenticated() + " "}});
  EXPECT_EQ(json::write(buckets.at("kind")), R"("buckets")");
  // The "layers" key is still there for a bucket reading, as an empty array.
  EXPECT_TRUE(buckets.at("layers").as_array().empty());
  EXPECT_EQ(json::write(buckets.at("buckets")),
            R"([{"kind":"category","id":"OST_Doors","name":"Doors","visible":true,"objectCount":8,"usable":true},)"
            R"({"kind":")" + std::string(65, 'k') + R"(","id":"x","name":"x","visible":null,"objectCount":null,"usable":false}])");
  // One reading costs the plug-in exactly one tool execution.
  ASSERT_EQ(revit->messages("cad:execute-tool").size(), 1u);
  EXPECT_EQ(json::write(revit->messages("cad:execute-tool")[0].at("payload").at("toolName")), R"("query-buckets")");
}

TEST_F(CanvasRead, WhatThePanelIsToldWhenItCannotRead) {
  auto plugin = cad.authed(cad::CadPlatform::autocad);
  // In the long refusal the outer blanks and the inner line break go, and the text is cut to 500
  // characters: 2 Hangul syllables plus 498 of the 600 x's. Characters are counted, not bytes, as
  // each syllable takes 3 bytes in UTF-8. A count of 2 over an empty item list is reported as not
  // read, never shown as an empty drawing.
  struct Case {
    const char* what;
    json::object args;
    // Left empty where the expected error does not depend on a plug-in's answer.
    std::optional<Script> script;
    std::string error;
  } cases[] = {
      {"the plug-in refuses", {{"platform", "autocad"}},
       Script{}.with_result(json::object{{"success", false}, {"error", "도면이 잠겨 있습니다"}}), "도면이 잠겨 있습니다"},
      {"a long refusal, with control characters", {{"platform", "autocad"}},
       Script{}.with_result(json::object{{"success", false}, {"error", " \t잠김\n" + std::string(600, 'x')}}),
       "잠김" + std::string(498, 'x')},
      {"the plug-in refuses without a word", {{"platform", "autocad"}},
       Script{}.with_result(json::object{{"success", false}}), std::string(kLayersNotRead)},
      {"a listing whose count differs", {{"platform", "autocad"}},
       Script{}.with_result(json::object{{"success", true}, {"result", json::object{{"items", json::array{}}, {"count", 2}}}}),
       std::string(kLayersNotRead)},
      {"no listing", {{"platform", "autocad"}}, Script{}.with_result(json::object{{"success", true}}),
       std::string(kLayersNotRead)},
      {"no program of that name", {{"platform", "archicad"}}, std::nullopt, "unknown platform: archicad"},
      {"a client id of the wrong form", {{"platform", "autocad"}, {"clientId", "a b"}}, std::nullopt, "invalid client id"},
      {"no plug-in of the program", {{"platform", "rhino"}}, std::nullopt, "rhino plugin is not connected"},
  };
  for (auto& c : cases) {
    // Each script replaces the one before it for the same tool, so the cases can share one
    // connected plug-in.
    if (c.script) plugin->script_tool("query-layers", *c.script);
    EXPECT_EQ(cad.app.fails(table, "agent_canvas_read", c.args), c.error) << c.what;
  }
}

}  // namespace
}  // namespace vq::agent
