// The CAD routes over HTTP against the real bridge, with simulated plug-ins
// connected in memory.
#include <gtest/gtest.h>

#include "cad/cad_fixture.hpp"
#include "mcp/control/routes.hpp"
#include "mcp/control/services.hpp"
#include "platform/user_temp.hpp"
#include "support/control_api_host.hpp"

namespace vq::mcp_control {
namespace {

using namespace std::chrono_literals;
using test::CadToolScript;

// Joins a simulated CAD bridge to a control API that is reached over HTTP. Members are destroyed
// in reverse order, so the endpoint goes before the bridge and the environment it was started
// with.
class BridgeRoutes : public ::testing::Test {
 protected:
  test::CadFixture cad;
  std::shared_ptr<McpScriptGate> gate;
  test::ControlEndpoint control;

  // Call this after the environment and settings file are in place, since the gate is loaded here.
  // The gate is kept as a member so that a test can switch scripts on while the API is running.
  void start() {
    gate = McpScriptGate::load();
    ControlServices s;
    s.access_token = []() -> awaitable<std::optional<std::string>> { co_return std::string("user-token"); };
    bind_cad_bridge(s, cad.bridge);
    control = test::start_control_api(cad.env, cad.app.runtime().executor(), std::move(s), gate);
  }
  test::ControlReply post(const std::string& path, const std::string& body) { return control.send("POST", path, body); }
};

TEST_F(BridgeRoutes, StatusDataAndToolReachThePlugin) {
  start();
  auto plugin = cad.plugin(cad::CadPlatform::autocad);
  // The bridge knows the plug-in only after its handshake. The id returned here is what the
  // snapshot must show and what a tool call may name as its target.
  auto client_id = plugin->wait_authenticated();
  ASSERT_TRUE(client_id);

  // /cad/status and the `cad` member of /health are the bridge's snapshot.
  auto status = control.send("GET", "/cad/status");
  ASSERT_EQ(status.status, 200);
  auto snapshot = status.json().as_object();
  // Collected in the order of the answer, so the order of the platforms is checked as well as
  // their names.
  std::vector<std::string> platforms;
  for (auto& kv : snapshot) platforms.emplace_back(kv.key());
  EXPECT_EQ(platforms, (std::vector<std::string>{"revit", "rhino", "autocad", "sketchup", "zwcad", "gstarcad"}));
  auto& autocad = snapshot.at("autocad").as_object();
  EXPECT_EQ(autocad.at("connected"), true);
  ASSERT_EQ(autocad.at("connections").as_array().size(), 1u);
  EXPECT_EQ(autocad.at("connection").at("clientId"), json::value(*client_id));
  EXPECT_EQ(snapshot.at("revit").at("connected"), false);
  auto health = control.send("GET", "/health").json();
  EXPECT_EQ(health.at("cad").at("autocad").at("connection").at("clientId"), json::value(*client_id));

  // A data request goes to the plug-in with the trimmed scope; its data comes back unchanged.
  plugin->script_data(test::CadDataScript::answer(json::object{{"objects", json::array{1, 2}}}));
  auto data = post("/cad/request-data", "{\"platform\":\"autocad\",\"scope\":\" selection \"}");
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.body, "{\"objects\":[1,2]}");
  auto asked = plugin->wait_message("cad:request-data");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->at("payload").at("scope"), "selection");

  // A tool call carries its parameters to the plug-in and answers with its payload.
  plugin->script_tool("get-capabilities",
                      CadToolScript{}.with_result(json::object{{"success", true}, {"result", json::object{{"v", 2}}}}));
  // The tool name is padded on purpose: the plug-in and the answer must both carry it trimmed. The
  // client id picks the connection, while the parameters pass through as they are.
  auto run = post("/cad/execute-tool",
                  "{\"platform\":\"autocad\",\"toolName\":\" get-capabilities \",\"clientId\":\"" + *client_id +
                      "\",\"parameters\":{\"detail\":1}}");
  ASSERT_EQ(run.status, 200) << run.body;
  auto result = run.json().as_object();
  EXPECT_EQ(result.at("success"), true);
  EXPECT_EQ(result.at("toolName"), "get-capabilities");
  EXPECT_EQ(result.at("result"), (json::object{{"v", 2}}));
  auto sent = plugin->wait_message("cad:execute-tool");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at("payload").at("toolName"), "get-capabilities");
  EXPECT_EQ(sent->at("payload").at("parameters"), (json::object{{"detail", 1}}));

  // Bridge failures: data requests answer without a code, tool calls with one.
  struct Case {
    std::string path, body;
    long status;
    std::string answer;
  };
  // The second case names a client that is not there while another one is connected for the same
  // platform: the call must fail and not fall back to that one.
  std::vector<Case> cases = {
      {"/cad/request-data", "{\"platform\":\"rhino\"}", 502, "{\"error\":\"rhino plugin is not connected\"}"},
      {"/cad/execute-tool", "{\"platform\":\"autocad\",\"toolName\":\"get-capabilities\",\"clientId\":\"gone\"}", 502,
       "{\"code\":\"CAD_BRIDGE_ERROR\",\"error\":\"autocad client is not connected: gone\"}"},
      {"/cad/execute-tool", "{\"platform\":\"sketchup\",\"toolName\":\"get-capabilities\"}", 502,
       "{\"code\":\"CAD_BRIDGE_ERROR\",\"error\":\"sketchup plugin is not connected\"}"},
  };
  for (auto& c : cases) {
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
}

TEST_F(BridgeRoutes, UnconfirmedOutcomeIsNotRetryable) {
  cad.env.set("VELQOR_MCP_ALLOW_MUTATIONS", "on");
  start();
  auto plugin = cad.authed(cad::CadPlatform::rhino);
  // The plug-in drops the connection once it has received the call, so nobody can tell whether the
  // objects were moved. Repeating the call could move them twice, hence a 409 marked as not
  // retryable and not the usual 502.
  plugin->script_tool("move-objects", CadToolScript::of(CadToolScript::Kind::disconnect));
  auto r = post("/cad/execute-tool", "{\"platform\":\"rhino\",\"toolName\":\"move-objects\"}");
  EXPECT_EQ(r.status, 409);
  auto o = r.json().as_object();
  // Compares the keys as a list, which fixes their order too.
  std::vector<std::string> keys;
  for (auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "retryable", "error"}));
  EXPECT_EQ(o.at("code"), "OUTCOME_UNKNOWN");
  EXPECT_EQ(o.at("retryable"), false);
  EXPECT_EQ(std::string(o.at("error").as_string()).rfind("OUTCOME_UNKNOWN: rhino plugin disconnected", 0), 0u)
      << r.body;
  EXPECT_TRUE(plugin->wait_closed());
}

TEST_F(BridgeRoutes, ScriptToolFollowsTheGateAndItsResultFile) {
  cad.env.set("VELQOR_MCP_ALLOW_MUTATIONS", "on");
  // Written before start() so that the gate begins with scripts off for this platform, while
  // mutations are on. The refusal below can then come only from the gate.
  test::write_text(cad.env.studio_dir() / "mcp-settings.json", "{\"allowScripts\":{\"autocad\":false}}");
  start();
  auto plugin = cad.authed(cad::CadPlatform::autocad);
  auto temp = platform::ensure_user_temp_dir();
  auto file = temp / "velqor_run1.result";
  // The plug-in answers at once that the work is pending and names a file. The API has to read the
  // outcome from there before it replies.
  plugin->script_tool("execute-script", CadToolScript{}.with_result(json::object{{"success", true},
                                                                                 {"pending", true},
                                                                                 {"operationName", "draw"},
                                                                                 {"resultPath", file.string()}}));
  const std::string script = "{\"platform\":\"autocad\",\"toolName\":\"execute-script\",\"parameters\":{\"code\":\"(princ)\"}}";

  // Scripts off for the platform: refused before the plug-in hears of it, mutations on or not.
  auto refused = post("/cad/execute-tool", "{\"platform\":\"autocad\",\"toolName\":\"Execute-Script\"}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"script_execution_not_exposed\"}");
  EXPECT_TRUE(plugin->messages("cad:execute-tool").empty());

  // Switched on: the pending answer is completed from its result file.
  gate->set(cad::CadPlatform::autocad, true);
  // The first line is the status. The count of 2 fills both createdCount and affectedCount, and
  // the remaining line appears under both artifacts and output.
  test::write_text(file, "SUCCESS\nentities_created=2\nline one\n");
  auto done = post("/cad/execute-tool", script);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body,
            "{\"pendingResolved\":true,\"status\":\"SUCCESS\",\"createdCount\":2,\"affectedCount\":2,"
            "\"artifacts\":[\"line one\"],\"output\":[\"line one\"],\"pending\":false,\"operationName\":\"draw\","
            "\"resultFile\":\"velqor_run1.result\"}");
  // The result file is removed once read, so an old outcome cannot be taken for that of a later
  // call using the same path.
  EXPECT_FALSE(std::filesystem::exists(file));

  // A script that reports failure in its file is a bridge failure of the call.
  test::write_text(file, "ERROR\nno such layer\n");
  auto failed = post("/cad/execute-tool", script);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "{\"code\":\"CAD_BRIDGE_ERROR\",\"error\":\"no such layer\"}");
}

}  // namespace
}  // namespace vq::mcp_control
