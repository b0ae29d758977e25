/*
 * Drives the CAD commands by name through the app's command table, against a bridge whose plug-ins
 * are simulated in memory. The first test fixes which argument error wins and its exact text. The
 * second follows a tool call and two data requests out to an authenticated plug-in and back,
 * comparing what the plug-in received with what the caller passed, and reads the status before and
 * after the connection.
 */
#include <gtest/gtest.h>

#include "cad_fixture.hpp"
#include "studio/setup.hpp"

namespace vq::test {
namespace {

using namespace cad;

TEST(CadCommands, ArgumentChecksInOrder) {
  CadFixture f;
  struct Case {
    std::string command;
    json::object args;
    std::string error;
  };
  // Rows with two faults show which check comes first: "AutoCAD" with a bad tool name reports the
  // platform, so platform names are case-sensitive here, and array parameters with a timeout of 60
  // report the parameters. The "not connected" rows carry valid arguments and get past every
  // argument check, including " selection ", which is accepted once trimmed.
  std::vector<Case> cases = {
      {"cad_execute_tool", {{"platform", "AutoCAD"}, {"toolName", "bad name"}}, "unknown platform: AutoCAD"},
      {"cad_execute_tool", {{"platform", "autocad"}, {"toolName", "bad name"}}, "invalid tool name"},
      {"cad_execute_tool", {{"platform", "autocad"}, {"toolName", std::string(129, 't')}}, "invalid tool name"},
      {"cad_execute_tool", {{"platform", "autocad"}, {"toolName", "t"}, {"clientId", "  "}}, "invalid client id"},
      {"cad_execute_tool", {{"platform", "autocad"}, {"toolName", "t"}, {"parameters", json::array{}}, {"timeoutSeconds", 60}},
       "tool parameters must be a JSON object"},
      {"cad_execute_tool", {{"platform", "autocad"}, {"toolName", "t"}, {"timeoutSeconds", 60}},
       "CAD tool timeout must be 120 or 300 seconds"},
      {"cad_execute_tool", {{"platform", "autocad"}, {"toolName", "t"}, {"timeoutSeconds", 0}},
       "CAD tool timeout must be 120 or 300 seconds"},
      {"cad_execute_tool", {{"platform", "autocad"}, {"toolName", "t"}, {"timeoutSeconds", 300}}, "autocad plugin is not connected"},
      {"cad_request_data", {{"platform", "Revit"}}, "unknown platform: Revit"},
      {"cad_request_data", {{"platform", "revit"}, {"scope", "Selection"}}, "request scope must be currentView, selection, or all"},
      {"cad_request_data", {{"platform", "revit"}, {"scope", std::string(65, 'a')}}, "invalid request scope"},
      {"cad_request_data", {{"platform", "revit"}, {"clientId", " "}}, "invalid client id"},
      {"cad_request_data", {{"platform", "revit"}, {"scope", " selection "}}, "revit plugin is not connected"},
  };
  for (auto& c : cases) {
    auto r = f.app.invoke(command_table(), c.command, c.args);
    ASSERT_FALSE(r.ok) << c.command << " " << json::write(c.args);
    EXPECT_EQ(r.error, c.error) << json::write(c.args);
  }
  // With toolName left out altogether, only the refusal is checked, not its wording.
  auto missing = f.app.invoke(command_table(), "cad_execute_tool", {{"platform", "autocad"}});
  EXPECT_FALSE(missing.ok);
}

TEST(CadCommands, RunToolRequestDataAndStatus) {
  CadFixture f;
  auto st = f.app.invoke(command_table(), "cad_get_status");
  ASSERT_TRUE(st.ok);
  for (auto p : kCadPlatforms) {
    auto& o = st.value.as_object().at(cad_platform_name(p)).as_object();
    // The comparison is on serialized text, so the order of the keys counts as well as their
    // values. An idle platform still reports a port, the first of its block.
    EXPECT_EQ(json::write(o), R"({"connected":false,"listening":false,"port":)" +
                                  std::to_string(cad_block_first_port(p)) +
                                  R"(,"pipeListening":false,"connection":null,"connections":[]})");
  }
  auto p = f.authed(CadPlatform::revit);
  // The name goes in with spaces around it and the parameters as null; the plug-in must see the
  // trimmed name and an empty object.
  auto r = f.app.invoke(command_table(), "cad_execute_tool",
                        {{"platform", "revit"}, {"toolName", "  get-capabilities "}, {"parameters", nullptr}});
  ASSERT_TRUE(r.ok) << r.error;
  auto sent = p->wait_message("cad:execute-tool")->at("payload").as_object();
  EXPECT_EQ(sent["toolName"], "get-capabilities");
  EXPECT_EQ(json::write(sent["parameters"]), "{}");
  p->script_data(CadDataScript::answer(json::array{1, 2}));
  auto d = f.app.invoke(command_table(), "cad_request_data", {{"platform", "revit"}});
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(json::write(d.value), "[1,2]");
  // The request named no scope, so the plug-in is asked for currentView.
  EXPECT_EQ(p->wait_message("cad:request-data")->at("payload").as_object().at("scope"), "currentView");
  // The trimmed scope reaches the plug-in, which answers that scope's data.
  p->script_data("selection", CadDataScript::answer(json::object{{"count", 2}}));
  auto sel = f.app.invoke(command_table(), "cad_request_data", {{"platform", "revit"}, {"scope", " selection "}});
  ASSERT_TRUE(sel.ok) << sel.error;
  EXPECT_EQ(json::write(sel.value), R"({"count":2})");
  // The 2 asks for the second data request, as the currentView one came first.
  EXPECT_EQ(p->wait_message("cad:request-data", 2)->at("payload").as_object().at("scope"), "selection");
  st = f.app.invoke(command_table(), "cad_get_status");
  auto& revit = st.value.as_object().at("revit").as_object();
  EXPECT_TRUE(revit.at("connected").as_bool());
  EXPECT_EQ(revit.at("connections").as_array().size(), 1u);
}

}  // namespace
}  // namespace vq::test
