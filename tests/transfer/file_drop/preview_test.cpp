/*
 * Runs the preview of a dropped file against simulated CAD plug-ins. The preview picks a connected
 * host, has it import the file, for dwg and dxf select the new objects, export them as a mesh
 * bundle, and then deletes those objects and its staged files. converter() sets up a plug-in for
 * which all this succeeds, and a test overrides the step it wants to fail. Results are judged by
 * the status, the order of the tool calls, the "[workshare]" log lines and what is left in the
 * staging folder. The last test reads replies directly, without a bridge.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "cad/cad_fixture.hpp"
#include "support/temp_env.hpp"
#include "transfer/file_drop_intake.hpp"
#include "transfer/file_drop_preview.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace vq::transfer {
namespace {

using namespace std::chrono_literals;
using test::CadToolScript;
using Kind = CadToolScript::Kind;
using cad::CadPlatform;
namespace stdfs = std::filesystem;

using test::answer;
// A bare success with no result. That is enough for selecting and deleting, but as an export reply
// it comes with no bundle file, which one failure case uses.
CadToolScript ok() { return answer({{"success", true}}); }
// Replaces whatever answers the tool (a handler wins over scripts).
void always(test::SimCadPlugin& p, const std::string& tool, CadToolScript s) {
  // The handler keeps its own copy of s, since it runs after this function has returned, and gives
  // the same answer on every call.
  p.handle_tool(tool, [s](const json::object&) { return s; });
}

// Builds a successful import reply. The ids stay raw JSON so that a test can mix numbers, blanks
// and strings in them.
json::object created(json::array ids) {
  return json::object{{"success", true}, {"result", json::object{{"objectIds", std::move(ids)}}}};
}

// Looks the row up by the real extension check, so an extension without a row throws instead of
// giving a made-up format.
const DropFormat& format_of(std::string_view ext) { return check_drop_extension("drop." + std::string(ext)); }

// A bundle that compresses well, of about `bytes`.
std::string bundle_text(std::size_t bytes) {
  // The result is slightly larger than asked for: the loop adds 6 characters at a time and the
  // ending 5 more, so at most 10 over.
  std::string s = R"({"schemaVersion":"3.1","meshes":[{"id":"m","vertices":[)";
  while (s.size() < bytes) s += "0,0,0,";
  // The 0 follows the last comma of the loop; without it the text would not be valid JSON.
  s += "0]}]}";
  return s;
}

// Holds the bridge fixture, the node id of the current drop and a record of the last import.
// Plug-ins belong to the test bodies and are destroyed before the fixture, which their import
// handler refers to.
class DropPreviewTest : public ::testing::Test {
 protected:
  test::CadFixture fx;
  // Names the staged copy and the bundle file, so the tests can work out both paths in advance.
  std::string node_id = crypto::uuid_v4();

  stdfs::path root() const { return fx.env.appdata() / "@velqor" / "workshare" / "send-mode-bundles"; }
  // A staging folder that was never made gives an empty list too, so an empty result means that
  // nothing was left behind in either case.
  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    if (stdfs::exists(root()))
      for (auto& e : stdfs::directory_iterator(root())) out.push_back(e.path().filename().string());
    return out;
  }
  // The size is taken before the content is moved away. The path stays empty, as the content
  // exists in memory only.
  DroppedFile bytes_drop(std::string content) const {
    const auto n = content.size();
    return DroppedFile{std::make_shared<const std::string>(std::move(content)), {}, n, nullptr};
  }
  // Goes through the real validation, so the resulting path is canonical and can be compared
  // directly with the one the plug-in was given.
  DroppedFile disk_drop(const std::string& name, const std::string& content) const {
    auto p = fx.env.root() / "user" / name;
    test::write_text(p, content);
    return validate_dropped_file(check_drop_extension(name), p.string(), std::nullopt);
  }
  DropPreview preview(std::string_view ext, const DroppedFile& file) {
    return fx.app.run(prepare_drop_preview(fx.bridge, format_of(ext), file, node_id));
  }

  // A plug-in that converts: the import reports `ids`, the export writes
  // `bundle` at the requested path. What the import saw is kept.
  std::unique_ptr<test::SimCadPlugin> converter(CadPlatform p, json::array ids, std::string bundle = R"({"meshes":[]})") {
    // The handlers copy ids and bundle, because they answer long after this call has ended. A test
    // that wants another answer sets it on the returned plug-in afterwards.
    auto pl = fx.authed(p);
    pl->handle_tool("import-native-sidecar", [this, ids](const json::object& params) {
      // The handler may run outside the test's thread. The tests look at the record after
      // preview() has returned, when the import has been answered.
      std::lock_guard l(m);
      imported_path = std::string(params.at("nativeSidecarFilePath").as_string());
      // The content has to be read during the import: a staged copy is already removed when
      // preview() returns.
      if (stdfs::exists(imported_path)) imported_content = test::read_text(imported_path);
      return answer(created(ids));
    });
    // The file is written before the answer goes out, because the preview reads the bundle once
    // the export has reported success.
    pl->handle_tool("export-selected-mesh", [bundle](const json::object& params) {
      test::write_text(std::string(params.at("bundleFilePath").as_string()), bundle);
      return answer({{"success", true}, {"result", json::object{{"bundleFilePath", params.at("bundleFilePath")}}}});
    });
    // Scripts rather than handlers, so that a later script_tool() can replace them, as the refused
    // selections do.
    pl->script_tool("select-objects", ok());
    pl->script_tool("delete-objects", ok());
    return pl;
  }
  // Lists the calls in the order the plug-in received them; the tests compare that order, not just
  // the set of tools.
  static std::vector<std::string> tools(const test::SimCadPlugin& p) {
    std::vector<std::string> out;
    for (auto& m : p.messages("cad:execute-tool")) out.emplace_back(m.at("payload").at("toolName").as_string());
    return out;
  }
  // The bridge logs connections from its own threads while a case runs; only these lines are the preview's.
  static std::vector<std::string> workshare_lines(const log::Capture& logs) {
    std::vector<std::string> ours;
    for (auto& l : logs.lines())
      if (l.starts_with("[workshare]")) ours.push_back(l);
    return ours;
  }
  // Gives the parameters of the first call of that tool as JSON text, so the order of the keys is
  // compared as well. "(not called)" is no JSON and therefore shows up as a clear mismatch.
  static std::string params_of(const test::SimCadPlugin& p, const std::string& tool) {
    for (auto& m : p.messages("cad:execute-tool"))
      if (m.at("payload").at("toolName").as_string() == tool) return json::write(m.at("payload").at("parameters"));
    return "(not called)";
  }

  std::mutex m;
  std::string imported_path, imported_content;
};

TEST_F(DropPreviewTest, BytesDropConvertedAndEverythingRemoved) {
  // A number, a string and a blank: the number is turned into text and the blank is dropped, so
  // "12" and "A-7" are what the deletion asks for.
  auto rhino = converter(CadPlatform::rhino, json::array{12, "A-7", " "});
  log::Capture logs;
  auto got = preview("3dm", bytes_drop("3DM-CONTENT"));
  EXPECT_EQ(got.status, "ready");
  ASSERT_TRUE(got.mesh_bundle);
  EXPECT_EQ(got.mesh_bundle->bytes, R"({"meshes":[]})");
  EXPECT_EQ(got.mesh_bundle->file_name, "bundle.json");
  // The plug-in opened the temporary copy, named by the node id.
  EXPECT_EQ(imported_path, (root() / (node_id + ".native.3dm")).string());
  EXPECT_EQ(imported_content, "3DM-CONTENT");
  // Rhino selects nothing; the created objects go again.
  EXPECT_EQ(tools(*rhino), (std::vector<std::string>{"import-native-sidecar", "export-selected-mesh", "delete-objects"}));
  EXPECT_EQ(params_of(*rhino, "delete-objects"), R"({"ids":["12","A-7"]})");
  // Bundle and staged copy share the node id and differ in the suffix only.
  const auto bundle_path = (root() / (node_id + ".bundle.json")).string();
  EXPECT_EQ(params_of(*rhino, "export-selected-mesh"),
            R"({"units":"mm","maxTriangles":0,"scope":"selection-only","bundleFilePath":")" + bundle_path +
                R"(","inlineThresholdBytes":8388608,"compressionThresholdBytes":2097152,"includeNativeSidecar":false})");
  // Covers both files, the staged copy and the bundle the plug-in wrote.
  EXPECT_TRUE(staged().empty());
  EXPECT_TRUE(workshare_lines(logs).empty()) << logs.joined();
}

TEST_F(DropPreviewTest, DiskDropOpenedInPlaceAndDwgSelected) {
  // The row for dwg lists autocad first; as only zwcad is connected, the choice moves on to it.
  auto zwcad = converter(CadPlatform::zwcad, json::array{"Z1", 7});
  const auto file = disk_drop("plan.dwg", "DWG");
  auto got = preview("dwg", file);
  EXPECT_EQ(got.status, "ready");
  // The plug-in gets the user's own path and no copy is staged, so the bundle is the only file
  // there is to remove.
  EXPECT_EQ(imported_path, file.path.string());
  EXPECT_EQ(tools(*zwcad), (std::vector<std::string>{"import-native-sidecar", "select-objects", "export-selected-mesh",
                                                     "delete-objects"}));
  // The same ids, with the number as text, go to the selection, which has to come before the
  // export.
  EXPECT_EQ(params_of(*zwcad, "select-objects"), R"({"ids":["Z1","7"]})");
  EXPECT_EQ(params_of(*zwcad, "import-native-sidecar"), R"({"nativeSidecarFilePath":")" + file.path.string() + "\"}");
  EXPECT_TRUE(stdfs::exists(file.path));  // the user's file stays
  EXPECT_TRUE(staged().empty());
}

TEST_F(DropPreviewTest, FirstConnectedHostInTheRowsOrder) {
  // Connected before autocad on purpose: the order of connecting must not decide, only the order
  // in the row.
  auto zwcad = converter(CadPlatform::zwcad, json::array{"z"});
  auto autocad = converter(CadPlatform::autocad, json::array{"a"});
  EXPECT_EQ(preview("dxf", bytes_drop("DXF")).status, "ready");
  // Import, select, export and delete, all on the same host.
  EXPECT_EQ(tools(*autocad).size(), 4u);
  EXPECT_TRUE(tools(*zwcad).empty());
  EXPECT_EQ(stdfs::path(imported_path).filename(), node_id + ".dxf");
}

TEST_F(DropPreviewTest, NoHostOrNoConversion) {
  // Connected during the first three cases to show that a host outside the row is not used as a
  // substitute.
  auto autocad = converter(CadPlatform::autocad, json::array{"a"});
  struct Case {
    const char* ext;
    const char* status;
    const char* log;
  };
  const Case cases[] = {
      {"3dm", "cad_not_connected",
       R"([workshare] file drop preview skipped: no connected host for .3dm (candidates: ["rhino"]))"},
      {"skp", "cad_not_connected",
       R"([workshare] file drop preview skipped: no connected host for .skp (candidates: ["sketchup"]))"},
      {"rvt", "unsupported_format", "[workshare] file drop preview unsupported for .rvt yet"},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    auto got = preview(c.ext, bytes_drop("X"));
    EXPECT_EQ(got.status, c.status);
    EXPECT_FALSE(got.mesh_bundle);
    EXPECT_EQ(workshare_lines(logs), std::vector<std::string>{c.log});
  }
  EXPECT_TRUE(tools(*autocad).empty());  // an rvt never reaches CAD
  EXPECT_TRUE(staged().empty());
  // From here no host is connected. The bridge notices a lost connection on its own time, so the
  // test waits for the status to change; a preview started earlier could still pick the old
  // plug-in.
  autocad.reset();
  EXPECT_TRUE(fx.eventually([&] { return !fx.status().at("autocad").at("connected").as_bool(); }));

  log::Capture logs;
  // The log names every candidate of the row in its order, not just the first.
  EXPECT_EQ(preview("dwg", bytes_drop("X")).status, "cad_not_connected");
  EXPECT_EQ(workshare_lines(logs), std::vector<std::string>{"[workshare] file drop preview skipped: no connected host for .dwg "
                                                   "(candidates: [\"autocad\", \"zwcad\", \"gstarcad\"])"});
}

TEST_F(DropPreviewTest, FailedConversions) {
  struct Case {
    const char* name;
    // Runs after converter() has set up a working plug-in, so it has to replace only the step that
    // fails.
    std::function<void(test::SimCadPlugin&)> script;
    // Shows how far the conversion got. Once the import has given ids, the list ends with
    // "delete-objects", whatever failed after that.
    std::vector<std::string> tools;
    // Compared as a beginning, so the path after "번들 파일을 찾을 수 없습니다: " need not be spelled out. An
    // error text that is present but empty is logged as it is; the fallback text is for replies
    // without one.
    std::string log;  // after "[workshare] file drop mesh preview failed: "
  };
  const std::string no_ids = "CAD 플러그인이 드롭 파일에서 생성된 객체 id를 반환하지 않았습니다";
  const Case cases[] = {
      {"import without ids",
       [](test::SimCadPlugin& p) { always(p, "import-native-sidecar", answer(created(json::array{" ", 1.5}))); },
       {"import-native-sidecar"},
       no_ids},
      {"ids only under an unread place",
       [](test::SimCadPlugin& p) {
         // "ids" is not one of the keys read, so the reply counts as having none even though the
         // import succeeded. Nothing can be deleted then, and the calls end with the import.
         always(p, "import-native-sidecar",
                answer({{"success", true}, {"result", json::object{{"ids", json::array{"a"}}}}}));
       },
       {"import-native-sidecar"},
       no_ids},
      {"import refused without a text",
       [](test::SimCadPlugin& p) { always(p, "import-native-sidecar", answer({{"success", false}})); },
       {"import-native-sidecar"},
       "드롭 파일을 CAD에서 열어 3D 미리보기 변환을 시작하지 못했습니다"},
      {"import refused with its text under result",
       [](test::SimCadPlugin& p) {
         // success is the string "true" here, not the boolean, and counts as a refusal. The reason
         // is then taken from result, as there is no error at the top level.
         always(p, "import-native-sidecar",
                answer({{"success", "true"}, {"result", json::object{{"error", "잠긴 도면"}}}}));
       },
       {"import-native-sidecar"},
       "잠긴 도면"},
      {"selection refused",
       [](test::SimCadPlugin& p) { p.script_tool("select-objects", answer({{"success", false}, {"error", ""}})); },
       {"import-native-sidecar", "select-objects", "delete-objects"},
       ""},
      {"selection refused without a text",
       [](test::SimCadPlugin& p) { p.script_tool("select-objects", answer({{"success", false}})); },
       {"import-native-sidecar", "select-objects", "delete-objects"},
       "AutoCAD 드롭 객체 선택에 실패했습니다"},
      {"export failed in the bridge",
       [](test::SimCadPlugin& p) {
         // Differs from a refusal: the tool call itself ends in an error, and that error's text
         // reaches the log unchanged.
         always(p, "export-selected-mesh", CadToolScript::of(Kind::error).with_error("export crashed"));
       },
       {"import-native-sidecar", "select-objects", "export-selected-mesh", "delete-objects"},
       "export crashed"},
      {"export refused",
       [](test::SimCadPlugin& p) { always(p, "export-selected-mesh", answer({{"success", false}})); },
       {"import-native-sidecar", "select-objects", "export-selected-mesh", "delete-objects"},
       "드롭 파일을 3D 미리보기 번들로 변환하지 못했습니다"},
      {"export wrote no bundle",
       [](test::SimCadPlugin& p) { always(p, "export-selected-mesh", ok()); },
       {"import-native-sidecar", "select-objects", "export-selected-mesh", "delete-objects"},
       "번들 파일을 찾을 수 없습니다: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case keeps its staged files apart from those of the case before.
    node_id = crypto::uuid_v4();
    auto autocad = converter(CadPlatform::autocad, json::array{"A1"});
    c.script(*autocad);
    log::Capture logs;
    auto got = preview("dwg", bytes_drop("DWG"));
    EXPECT_EQ(got.status, "conversion_failed");
    EXPECT_FALSE(got.mesh_bundle);
    EXPECT_EQ(tools(*autocad), c.tools);
    auto ours = workshare_lines(logs);
    // The next line reads ours[0], so an empty list has to stop the test here.
    ASSERT_EQ(ours.size(), 1u) << logs.joined();
    EXPECT_EQ(ours[0].rfind("[workshare] file drop mesh preview failed: " + c.log, 0), 0u) << logs.joined();
    // The deletion gets the ids from the import even though a later step failed; otherwise the
    // objects would stay in the user's drawing.
    if (c.tools.back() == "delete-objects") {
      EXPECT_EQ(params_of(*autocad, "delete-objects"), R"({"ids":["A1"]})");
    }
    EXPECT_TRUE(staged().empty());
    // The next case connects another autocad plug-in, so this one must be gone from the bridge's
    // status first.
    autocad.reset();
    EXPECT_TRUE(fx.eventually([&] { return !fx.status().at("autocad").at("connected").as_bool(); }));
  }
}

// The connection drops during the import, so no reply says whether objects were made. Without ids
// there is nothing to delete, the import is not repeated, and the staged copy is removed all the
// same.
TEST_F(DropPreviewTest, ImportWithUnknownOutcome) {
  auto rhino = fx.authed(CadPlatform::rhino);
  always(*rhino, "import-native-sidecar", CadToolScript::of(Kind::disconnect));
  log::Capture logs;
  auto got = preview("3dm", bytes_drop("3DM"));
  EXPECT_EQ(got.status, "conversion_failed");
  EXPECT_TRUE(logs.contains("[workshare] file drop mesh preview failed: OUTCOME_UNKNOWN: rhino plugin disconnected"))
      << logs.joined();
  EXPECT_EQ(tools(*rhino), std::vector<std::string>{"import-native-sidecar"});
  EXPECT_TRUE(staged().empty());
}

TEST_F(DropPreviewTest, FailedDeletionKeepsThePreview) {
  // A refusal in the reply is not looked at.
  auto rhino = converter(CadPlatform::rhino, json::array{"r"});
  // The call itself completes with a reply, and that is all the clean-up asks for, so nothing is
  // logged.
  rhino->script_tool("delete-objects", answer({{"success", false}, {"error", "busy"}}));
  log::Capture quiet;
  EXPECT_EQ(preview("3dm", bytes_drop("3DM")).status, "ready");
  EXPECT_TRUE(workshare_lines(quiet).empty()) << quiet.joined();

  // A deletion the bridge cannot complete is only logged.
  always(*rhino, "delete-objects", CadToolScript::of(Kind::disconnect));
  log::Capture logs;
  auto got = preview("3dm", bytes_drop("3DM"));
  // The bundle was already read when the deletion failed, so the result stands and only a log line
  // tells of the failure.
  EXPECT_EQ(got.status, "ready");
  EXPECT_TRUE(got.mesh_bundle);
  auto ours = workshare_lines(logs);
  ASSERT_EQ(ours.size(), 1u) << logs.joined();
  EXPECT_EQ(ours[0].rfind("[workshare] dropped-file conversion cleanup failed: OUTCOME_UNKNOWN: rhino plugin "
                          "disconnected",
                          0),
            0u)
      << ours[0];
  EXPECT_TRUE(staged().empty());
}

// The two sizes lie well apart, 10 KiB and 1 MiB: a small bundle is sent as plain JSON, a large
// one gzipped with a matching name and media type. The exact size at which this changes is not
// fixed here.
TEST_F(DropPreviewTest, UploadBodyBySize) {
  auto small = converter(CadPlatform::sketchup, json::array{"s"}, bundle_text(10 * 1024));
  auto got = preview("skp", bytes_drop("SKP"));
  ASSERT_TRUE(got.mesh_bundle);
  EXPECT_EQ(got.mesh_bundle->file_name, "bundle.json");
  EXPECT_EQ(got.mesh_bundle->media_type, "application/json");
  EXPECT_EQ(stdfs::path(imported_path).filename(), node_id + ".native.skp");
  // The first plug-in has to be off the bridge before a second one for the same platform connects,
  // or the preview could get the small bundle again.
  small.reset();
  EXPECT_TRUE(fx.eventually([&] { return !fx.status().at("sketchup").at("connected").as_bool(); }));

  auto large = converter(CadPlatform::sketchup, json::array{"s"}, bundle_text(1024 * 1024));
  got = preview("skp", bytes_drop("SKP"));
  ASSERT_TRUE(got.mesh_bundle);
  EXPECT_EQ(got.mesh_bundle->file_name, "bundle.json.gz");
  EXPECT_EQ(got.mesh_bundle->media_type, "application/gzip");
  // Shows that the content is really compressed, not just renamed: over 1,048,576 bytes of
  // repeated text shrink to less than a tenth.
  EXPECT_LT(got.mesh_bundle->bytes.size(), 100'000u);
  EXPECT_TRUE(staged().empty());
}

TEST_F(DropPreviewTest, StagingProblemsBeforeTheImport) {
  auto rhino = converter(CadPlatform::rhino, json::array{"r"});
  // The staging root cannot be made: the copy fails, nothing reaches CAD.
  stdfs::create_directories(root().parent_path());
  // An ordinary file in the place of the staging folder makes creating that folder fail. Its
  // parent has to exist for this file to be written.
  test::write_text(root(), "not a folder");
  log::Capture logs;
  EXPECT_EQ(preview("3dm", bytes_drop("3DM")).status, "conversion_failed");
  // Only the fixed beginning is compared, as the rest is left to the failed copy.
  EXPECT_TRUE(logs.contains("[workshare] file drop mesh preview failed: ")) << logs.joined();
  EXPECT_TRUE(tools(*rhino).empty());
  // Clears the file away again. Until then staged() could not be used, as it would try to list a
  // file as a folder.
  stdfs::remove(root());
}

// Needs no plug-in: both readers take parsed JSON, and replies of an unexpected shape give an
// empty list or the fallback, not an exception.
TEST(DropReplies, CreatedIdsAndErrorTexts) {
  struct Ids {
    const char* reply;
    std::vector<std::string> ids;
  };
  // The first list that yields an id wins: targetIds under result, then objectIds there, then the
  // top level. [" ",null] yields none, so "o" is taken from the next list. Strings stay untrimmed,
  // as " t " shows, and integers become decimal text, up to 18446744073709551615, the largest
  // unsigned 64-bit value. Fractional numbers, booleans and objects are skipped, and a string in
  // place of a list is ignored.
  const Ids ids[] = {
      {R"({"success":true,"result":{"objectIds":[12,"A-7"," "]}})", {"12", "A-7"}},
      {R"({"result":{"targetIds":[" t "],"objectIds":["o"]}})", {" t "}},
      {R"({"result":{"targetIds":[" ",null],"objectIds":["o"]}})", {"o"}},
      {R"({"result":{"targetIds":[]},"targetIds":[-3,1.0,true]})", {"-3"}},
      {R"({"result":"x","objectIds":[18446744073709551615,{"id":"x"}]})", {"18446744073709551615"}},
      {R"({"result":{"targetIds":"a"}})", {}},
      {R"([1,2])", {}},
  };
  for (const auto& c : ids) EXPECT_EQ(read_created_object_ids(json::parse(c.reply)), c.ids) << c.reply;

  // The first error that is a string wins, the top level before result. The number 7 is passed
  // over, while an empty string counts as a text and hides the inner one.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"error":"top","result":{"error":"inner"}})", "top"},
      {R"({"error":7,"result":{"error":"inner"}})", "inner"},
      {R"({"error":"","result":{"error":"inner"}})", ""},
      {R"({"result":{"error":null}})", "fallback"},
      {R"("error")", "fallback"},
  };
  for (const auto& [reply, text] : errors) EXPECT_EQ(read_cad_reply_error(json::parse(reply), "fallback"), text) << reply;
}

}  // namespace
}  // namespace vq::transfer
