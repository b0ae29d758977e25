/*
 * Tests how a drawing moves between a simulated CAD plug-in and a local workspace. Receiving asks
 * the plug-in to export, then writes the bundle to disk and adds a node row; sending picks a
 * native or a mesh route from the node and the target platform. Each test scripts the plug-in's
 * tool replies, runs a command, and then checks the answer together with the list of tools called,
 * which shows how far the command went. SetUp creates the workspace that the tests use.
 */
#include <gtest/gtest.h>

#include "app/db.hpp"
#include "studio/setup.hpp"
#include "cad/cad_fixture.hpp"
#include "workspaces/store.hpp"
#include "support/studio_db.hpp"
#include "util/crypto.hpp"

namespace vq {
namespace {

using test::CadToolScript;

class LocalCadTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::open_test_db();
    cad.app.app()->manage(db);
    auto ws = call("local_workspace_create", {{"name", "W"}});
    // A fatal failure here keeps the test body from running, so no test goes on with an empty
    // workspace id.
    ASSERT_TRUE(ws.ok) << ws.error;
    workspace = std::string(ws.value.at("id").as_string());
  }
  Outcome call(std::string_view name, json::object args) {
    return cad.app.invoke(command_table(), name, std::move(args));
  }
  // The parameters of the n-th tool execution the plug-in received.
  json::object tool_call(test::SimCadPlugin& p, std::size_t n = 1) {
    // Messages are counted from 1 over the plug-in's whole life, not from the latest command, so n
    // must include the calls made by earlier steps of the test.
    auto m = p.wait_message("cad:execute-tool", n);
    // ASSERT_TRUE cannot be used in a function that returns a value. A missing message is recorded
    // as a failure and an empty object is returned.
    EXPECT_TRUE(m.has_value());
    return m ? m->at("payload").as_object() : json::object{};
  }
  std::vector<std::string> tools_called(test::SimCadPlugin& p) {
    std::vector<std::string> out;
    for (auto& m : p.messages("cad:execute-tool"))
      out.emplace_back(m.at("payload").at("toolName").as_string());
    return out;
  }
  // A node row with real files, as a receive would have left it.
  void add_node(const std::string& id, const std::string& platform, bool with_native) {
    // The bundle file is always written. The native path and its platform are either both set or
    // both NULL, and with_native also creates the file behind the path.
    auto dir = workspaces::build_local_node_paths(workspace);
    std::filesystem::create_directories(dir);
    test::write_text(dir / (id + ".bundle.json"), "{}");
    std::optional<std::string> native;
    if (with_native) {
      native = (dir / (id + ".native.dwg")).string();
      test::write_text(*native, "DWG");
    }
    db->with_lock([&](Connection& c) {
      c.prepare("INSERT INTO local_workspace_nodes (id, workspace_id, title, platform, bundle_path, created_at, "
                "sidecar_path, sidecar_platform) VALUES (?1, ?2, 't', ?3, ?4, '2025-01-01T00:00:00.000Z', ?5, ?6)")
          .bind(1, id)
          .bind(2, workspace)
          .bind(3, platform)
          .bind(4, (dir / (id + ".bundle.json")).string())
          .bind(5, native)
          .bind(6, with_native ? std::optional<std::string>(platform) : std::nullopt)
          .exec();
    });
  }

  test::CadFixture cad;
  std::shared_ptr<StudioDb> db;
  std::string workspace;
};

TEST_F(LocalCadTransfer, ReceiveStoresTheInlineBundleAsANewNode) {
  auto plugin = cad.authed(cad::CadPlatform::autocad);
  // The bundle is placed in the reply itself, although the request names a file for it. The
  // command must then write that file on its own.
  plugin->script_tool("export-selected-mesh", CadToolScript::of(CadToolScript::Kind::answer)
                                                  .with_result(json::object{
                                                      {"success", true},
                                                      {"result", json::object{{"bundle", json::object{{"b", 1}}}}}}));
  // A title of blanks counts as no title, so the node gets the default one built from the platform
  // name.
  auto r = call("local_workspace_receive", {{"platform", "autocad"}, {"workspaceId", workspace}, {"title", "   "}});
  ASSERT_TRUE(r.ok) << r.error;
  auto params = tool_call(*plugin).at("parameters").as_object();
  // rfind with position 0 is a prefix test; the path that follows differs from run to run.
  EXPECT_EQ(json::write(json::value(params)).rfind(R"({"units":"mm","maxTriangles":0,"bundleFilePath":")", 0), 0u);
  auto node = r.value.as_object();
  EXPECT_EQ(node.at("title").as_string(), "autocad 내보내기");
  EXPECT_EQ(node.at("posX").as_double(), 40.0);
  EXPECT_TRUE(node.at("sidecarPath").is_null());
  std::string bundle_path(node.at("bundlePath").as_string());
  // The path offered to the plug-in and the one stored in the node must be the same, and the
  // inline bundle must end up there.
  EXPECT_EQ(bundle_path, std::string(params.at("bundleFilePath").as_string()));
  EXPECT_EQ(test::read_text(bundle_path), R"({"b":1})");
  auto listed = call("local_workspace_nodes", {{"workspaceId", workspace}});
  ASSERT_EQ(listed.value.as_array().size(), 1u);
  auto list = call("local_workspaces_list", {});
  // Receiving a node also moves the workspace's update time to the node's creation time.
  EXPECT_EQ(list.value.as_array()[0].at("updatedAt"), node.at("createdAt"));
}

TEST_F(LocalCadTransfer, ReceiveRefusalsAndPluginFailures) {
  auto plugin = cad.authed(cad::CadPlatform::autocad);
  struct Case {
    json::object args;
    std::string error;
  } cases[] = {
      {{{"platform", "AutoCAD"}, {"workspaceId", workspace}}, "unknown platform: AutoCAD"},
      {{{"platform", "autocad"}, {"workspaceId", "bad id"}}, "invalid local id"},
      {{{"platform", "autocad"}, {"workspaceId", workspace}, {"clientId", "a b"}}, "invalid client id"},
      {{{"platform", "autocad"}, {"workspaceId", "no-such-workspace"}}, "작업공간을 찾을 수 없습니다"},
  };
  // These arguments are refused before the plug-in is asked for anything. Platform names are
  // case-sensitive, and an unknown workspace must not leave a folder behind.
  for (auto& c : cases) {
    auto r = call("local_workspace_receive", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(workspaces::build_local_node_paths("no-such-workspace")));
  EXPECT_TRUE(tools_called(*plugin).empty());

  // Only a real true counts as success: the string "true" is a failure and its error text is
  // passed on. Without any error text the command supplies its own hint about selecting objects.
  struct Reply {
    json::object reply;
    std::string error;
  } replies[] = {
      {{{"success", false}}, "내보내기에 실패했습니다 — CAD에서 객체를 선택했는지 확인하세요"},
      {{{"success", false}, {"error", ""}}, ""},
      {{{"success", "true"}, {"error", "no selection"}}, "no selection"},
      {{{"success", true}, {"result", json::object{{"compressedBundle", "%%%"}}}}, "번들 디코드 실패: "},
  };
  for (auto& rep : replies) {
    plugin->script_tool("export-selected-mesh",
                        CadToolScript::of(CadToolScript::Kind::answer).with_result(rep.reply));
    auto r = call("local_workspace_receive", {{"platform", "autocad"}, {"workspaceId", workspace}});
    EXPECT_FALSE(r.ok);
    // Only the start is compared, because the decoder's own detail follows the fixed text.
    EXPECT_EQ(r.error.substr(0, rep.error.size()), rep.error) << r.error;
  }
  // No failed export may leave a node row, whether the plug-in refused or its bundle could not be
  // decoded.
  EXPECT_EQ(json::write(call("local_workspace_nodes", {{"workspaceId", workspace}}).value), "[]");
}

TEST_F(LocalCadTransfer, SendTakesTheNativeRouteOnlyBehindTheIntegrityChecks) {
  auto plugin = cad.authed(cad::CadPlatform::autocad);
  add_node("dwg", "autocad", true);

  // Integrity version 1 is too old. The command stops after asking for the capabilities, so the
  // import tool is never called.
  plugin->script_tool("get-capabilities",
                      CadToolScript::of(CadToolScript::Kind::answer)
                          .with_result({{"success", true}, {"result", json::object{{"nativeTransferIntegrityVersion", 1}}}}));
  auto r = call("local_workspace_send", {{"platform", "autocad"}, {"nodeId", "dwg"}});
  EXPECT_EQ(r.error,
            "CAD 플러그인이 안전한 네이티브 전송을 지원하지 않습니다 — 최신 플러그인을 설치하고 CAD를 다시 시작해 주세요");
  EXPECT_EQ(tools_called(*plugin), std::vector<std::string>{"get-capabilities"});

  plugin->script_tool("get-capabilities",
                      CadToolScript::of(CadToolScript::Kind::answer)
                          .with_result({{"success", true}, {"result", json::object{{"nativeTransferIntegrityVersion", 2}}}}));
  // The plug-in claims success and a verified count, but the numbers disagree. 11 objects imported
  // out of 12 must still be reported as an incomplete transfer.
  plugin->script_tool("import-native-sidecar",
                      CadToolScript::of(CadToolScript::Kind::answer)
                          .with_result({{"success", true},
                                        {"result", json::object{{"countVerified", true},
                                                                {"expectedCount", 12},
                                                                {"importedCount", 11}}}}));
  r = call("local_workspace_send", {{"platform", "autocad"}, {"nodeId", "dwg"}});
  EXPECT_EQ(r.error, "네이티브 객체 전송이 불완전합니다: expected=12, imported=11");
  // The third call is the import: the refused first send made one capability request, and the
  // second send made another before importing.
  auto params = tool_call(*plugin, 3).at("parameters").as_object();
  EXPECT_NE(std::string(params.at("nativeSidecarFilePath").as_string()).find("dwg.native.dwg"), std::string::npos);

  // To zwcad there is no native route: the mesh bundle goes instead.
  auto zw = cad.authed(cad::CadPlatform::zwcad);
  zw->script_tool("import-mesh-bundle", CadToolScript::of(CadToolScript::Kind::answer)
                                            .with_result({{"success", true}, {"result", json::object{{"n", 3}}}}));
  r = call("local_workspace_send", {{"platform", "zwcad"}, {"nodeId", "dwg"}});
  ASSERT_TRUE(r.ok) << r.error;
  // The plug-in's reply comes back unchanged.
  EXPECT_NE(json::write(r.value).find(R"("toolName":"import-mesh-bundle","success":true,"result":{"n":3}})"),
            std::string::npos)
      << json::write(r.value);
  // The mesh route asks for no capabilities; the import is the only tool call.
  EXPECT_EQ(tools_called(*zw), std::vector<std::string>{"import-mesh-bundle"});
}

TEST_F(LocalCadTransfer, SendRefusalsBeforeAnyRequest) {
  auto plugin = cad.authed(cad::CadPlatform::sketchup);
  add_node("sk", "sketchup", false);
  // Sending back to the node's own platform takes the native route, and without a sidecar it is
  // refused rather than falling back to the mesh bundle.
  EXPECT_EQ(call("local_workspace_send", {{"platform", "sketchup"}, {"nodeId", "sk"}}).error,
            "이 노드에는 네이티브 사이드카가 없습니다 — CAD에서 다시 내보내 주세요");
  EXPECT_EQ(call("local_workspace_send", {{"platform", "sketchup"}, {"nodeId", "missing"}}).error,
            "노드를 찾을 수 없습니다");
  EXPECT_EQ(call("local_workspace_send", {{"platform", "sketchup"}, {"nodeId", "a.b"}}).error, "invalid local id");
  auto rh = cad.authed(cad::CadPlatform::rhino);
  // Rhino differs from the node's platform, so this send needs the bundle. With the file gone, the
  // command must notice before it calls the plug-in.
  std::filesystem::remove(workspaces::build_local_node_paths(workspace) / "sk.bundle.json");
  EXPECT_EQ(call("local_workspace_send", {{"platform", "rhino"}, {"nodeId", "sk"}}).error,
            "번들 파일이 없습니다 — 디스크에서 삭제된 것 같습니다");
  EXPECT_TRUE(tools_called(*plugin).empty());
  EXPECT_TRUE(tools_called(*rh).empty());
}

}  // namespace
}  // namespace vq
