#include <gtest/gtest.h>

#include <sys/stat.h>

#include "mcp/control/script_gate.hpp"
#include "studio/setup.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_env.hpp"

namespace vq::mcp_control {
namespace {

std::string flags(const McpScriptGate& g) { return json::write(script_gate_json(g)); }

TEST(McpScriptGate, LoadsFromFileAndOverride) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> env;
    std::string expected;
  };
  const std::string all_true =
      "{\"revit\":true,\"rhino\":true,\"autocad\":true,\"sketchup\":true,\"zwcad\":true,\"gstarcad\":true}";
  const std::string all_false =
      "{\"revit\":false,\"rhino\":false,\"autocad\":false,\"sketchup\":false,\"zwcad\":false,\"gstarcad\":false}";
  const std::string autocad_off =
      "{\"revit\":true,\"rhino\":true,\"autocad\":false,\"sketchup\":true,\"zwcad\":true,\"gstarcad\":true}";
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, all_true},
      {"{\"allowScripts\":false}", std::nullopt, all_false},
      {"{\"allowScripts\":{\"autocad\":false}}", std::nullopt, autocad_off},
      {"{\"allowScripts\":{\"autocad\":\"no\"}}", std::nullopt, all_true},
      {"{\"allowScripts\":{\"AutoCAD\":false}}", std::nullopt, all_true},
      {"{\"allowScripts\":7}", std::nullopt, all_true},
      {"{\"schemaVersion\":2}", std::nullopt, all_true},
      {"not json", std::nullopt, all_true},
      {" {\"allowScripts\":false} \n", std::nullopt, all_false},
      {"{\"allowScripts\":false} x", std::nullopt, all_true},
      {"{\"allowScripts\":false}", " ON ", all_true},
      {"{\"allowScripts\":false}", "1", all_false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<none>") + " / " + c.env.value_or("<unset>"));
    test::TempEnv env;
    env.set("VELQOR_MCP_ALLOW_SCRIPTS", c.env);
    if (c.file) test::write_text(env.studio_dir() / "mcp-settings.json", *c.file);
    EXPECT_EQ(flags(*McpScriptGate::load()), c.expected);
  }
}

TEST(McpScriptGate, Commands) {
  test::TempEnv env;
  env.set("VELQOR_MCP_ALLOW_SCRIPTS", " on ");
  test::AppFixture fx;
  fx.app()->manage(McpScriptGate::load());
  fx.app()->manage(std::make_shared<McpLiveClients>());
  auto& table = command_table();
  EXPECT_TRUE(table.is_sync("mcp_scripts_set"));
  EXPECT_TRUE(table.is_sync("mcp_live_clients"));

  auto set = fx.invoke(table, "mcp_scripts_set", {{"platform", "AUTOCAD"}, {"enabled", false}});
  ASSERT_TRUE(set.ok) << set.error;
  // The override keeps the other five on, and all six are saved in order.
  EXPECT_EQ(test::read_text(env.studio_dir() / "mcp-settings.json"),
            "{\"schemaVersion\":2,\"allowScripts\":{\"revit\":true,\"rhino\":true,\"autocad\":false,"
            "\"sketchup\":true,\"zwcad\":true,\"gstarcad\":true}}");
  EXPECT_EQ(json::write(fx.invoke(table, "mcp_scripts_enabled").value), json::write(set.value));

  auto bad = fx.invoke(table, "mcp_scripts_set", {{"platform", " revit"}, {"enabled", true}});
  EXPECT_EQ(bad.error, "지원하지 않는 CAD 플랫폼입니다:  revit");

  env.set("APPDATA", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  auto unsaved = fx.invoke(table, "mcp_scripts_set", {{"platform", "rhino"}, {"enabled", false}});
  EXPECT_EQ(unsaved.error, "스크립트 설정을 저장하지 못했습니다: APPDATA not set");
  EXPECT_EQ(fx.invoke(table, "mcp_scripts_enabled").value.at("rhino"), false);

  EXPECT_EQ(json::write(fx.invoke(table, "mcp_live_clients").value), "{}");
  fx.app()->try_state<McpLiveClients>()->record_at("codex", 42);
  EXPECT_EQ(json::write(fx.invoke(table, "mcp_live_clients").value), "{\"codex\":42}");
}

}  // namespace
}  // namespace vq::mcp_control
