#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "cad/cad_fixture.hpp"
#include "studio/setup.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_save_dialog.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_env.hpp"
#include "transfer/native_export.hpp"
#include "util/optional_text.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using test::CadToolScript;

// These texts are compared whole, so a change of wording in the commands must be made here too. In
// order they say that the native file name is not valid, that the exported file cannot be found,
// and that the path is not allowed.
constexpr const char* kBadName = "네이티브 파일 이름이 올바르지 않습니다";
constexpr const char* kNotFound = "내보낸 파일을 찾을 수 없습니다";
constexpr const char* kNotAllowed = "허용되지 않은 경로입니다";

// Returns the text of the Error that f throws, or "" when f returns normally, so a missing refusal
// shows up as a failed comparison. An exception of another type passes through to the test
// framework.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Members are built in the order declared and destroyed in reverse, so the environment is in place
// before the app is constructed and outlives it. The folder path is taken from the environment and
// therefore comes after it.
class NativeExport : public ::testing::Test {
 protected:
  test::TempEnv env;
  test::AppFixture app;
  std::shared_ptr<test::FakeSaveDialog> dialog = std::make_shared<test::FakeSaveDialog>();
  std::shared_ptr<test::RecordingOpener> opener = std::make_shared<test::RecordingOpener>();
  // Only a path: the fixture doesn't create the folder, and the manifest test relies on it being
  // absent at first.
  stdfs::path dir = env.studio_dir() / "native-export";

  // Registering happens in the constructor, not in SetUp, because the import fixture overrides
  // SetUp without calling a base version. The fixture keeps its own pointers so that tests can set
  // answers and read what was recorded.
  NativeExport() {
    app.app()->manage<platform::SaveDialog>(dialog);
    app.app()->manage<platform::Opener>(opener);
  }
  // Folds both outcomes into one string, the value's JSON or "ERR:" and the error text, so a table
  // needs a single comparison. A command that succeeds without a result gives "null".
  std::string call(std::string_view name, json::object args = {}) {
    auto r = app.invoke(command_table(), name, std::move(args));
    return r.ok ? json::write(r.value) : "ERR:" + r.error;
  }
  // A failure is recorded but doesn't stop the test. The empty object returned then makes the
  // later member lookups give "" instead of throwing.
  json::object path_for(json::object args = {}) {
    auto r = app.invoke(command_table(), "software_native_export_path", std::move(args));
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? r.value.as_object() : json::object{};
  }
  // A missing key and a value that isn't a string both give "", which then fails the comparison in
  // the caller.
  static std::string member(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : "";
  }
  void put(const std::string& name, const std::string& content = "DWG") {
    stdfs::create_directories(dir);
    test::write_text(dir / name, content);
  }
};

// Accepted endings are .dwg, .native.skp, .native.3dm and .native.revit.json, in either letter
// case. A bare .3dm or .revit.json is refused, as is a name with a slash, backslash or drive
// colon. Trimming includes the ideographic space U+3000.
TEST(NativeExportNames, Table) {
  test::TempEnv env;
  struct Case {
    std::string in;
    std::string want;  // the trimmed name, or "" for the refusal
  } cases[] = {
      {"x.DWG", "x.DWG"},
      {" x.dwg ", "x.dwg"},
      {"X.Native.Skp", "X.Native.Skp"},
      {"a.native.3dm", "a.native.3dm"},
      {"plan.native.revit.json", "plan.native.revit.json"},
      {"\u3000도면.dwg\t", "도면.dwg"},
      {".dwg", ".dwg"},
      {"x.dwg.bak", ""},
      {"x.3dm", ""},
      {"x.revit.json", ""},
      {"sub\\x.dwg", ""},
      {"sub/x.dwg", ""},
      {"C:x.dwg", ""},
      {"c:x.dwg", ""},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"   ", ""},
      {"/abs.dwg", ""},
  };
  for (const auto& c : cases) {
    // Stays empty when the call throws, since the assignment is then never reached. One comparison
    // after the try block thus serves accepted and refused names alike.
    std::string got;
    try {
      got = transfer::validate_native_export_name(c.in);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), kBadName) << c.in;
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
  // Only the last extension gives way to .velqor.json, so site-2.native.skp keeps its ".native".
  // For std::filesystem the name .dwg is all stem and no extension, so nothing is cut from it and
  // the suffix is appended.
  struct Manifest {
    std::string file, manifest;
  } manifests[] = {
      {"layers.dwg", "layers.velqor.json"},
      {"site-2.native.skp", "site-2.native.velqor.json"},
      {"layers.native.revit.json", "layers.native.revit.velqor.json"},
      {".dwg", ".dwg.velqor.json"},
  };
  for (const auto& m : manifests)
    EXPECT_EQ(transfer::native_manifest_name(stdfs::path("/d") / m.file), stdfs::path("/d") / m.manifest) << m.file;
  // A path that ends in a slash has an empty file name, so there is nothing to derive a manifest
  // name from.
  EXPECT_EQ(refusal([] { transfer::native_manifest_name("/d/"); }), kBadName);

  // All three are cleared together so that none of them can supply a base folder.
  env.set("APPDATA", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(refusal([] { transfer::native_export_dir(); }), "APPDATA not set");
}

// Asking for a path picks a name but reserves nothing: three cases in a row get layers.dwg without
// a suffix. Only entries that exist in the folder push the number up.
TEST_F(NativeExport, PathsStemsAndCollisions) {
  // The stem is cut at 80 characters, not bytes. Each of these syllables takes three bytes in
  // UTF-8, so the expected stem is 240 bytes long, and a cut by bytes would show.
  std::string korean;
  for (int i = 0; i < 100; ++i) korean += "가";
  std::string korean80;
  for (int i = 0; i < 80; ++i) korean80 += "가";
  // Outer blanks and dots go, and each forbidden character becomes its own underscore without
  // merging: tab and "<" between x and y give "x__y". A stem with nothing left, such as " ... ..
  // ", falls back to "layers". An extension already in the name is kept as part of the stem, hence
  // plan.dwg.dwg.
  struct Case {
    json::object args;
    std::string file;
  } cases[] = {
      {{{"name", "  ..a/b:c..  "}, {"platform", "rhino"}}, "a_b_c.native.3dm"},
      {{}, "layers.dwg"},
      {{{"name", ""}}, "layers.dwg"},
      {{{"name", " ... .. "}}, "layers.dwg"},
      {{{"name", "plan.dwg"}, {"platform", "autocad"}}, "plan.dwg.dwg"},
      {{{"name", "x\t<y>|z?*\"\\"}, {"platform", "zwcad"}}, "x__y__z____.dwg"},
      {{{"name", korean}, {"platform", "sketchup"}}, korean80 + ".native.skp"},
      {{{"name", "탑"}, {"platform", "revit"}}, "탑.native.revit.json"},
      {{{"name", "g"}, {"platform", "gstarcad"}}, "g.dwg"},
  };
  for (auto& c : cases) {
    auto r = path_for(c.args);
    EXPECT_EQ(member(r, "fileName"), c.file) << json::write(c.args);
    EXPECT_EQ(member(r, "path"), (dir / c.file).string());
    EXPECT_EQ(member(r, "dir"), dir.string());
  }
  // No test file has been put yet, so the folder can only come from the path command itself.
  EXPECT_TRUE(stdfs::is_directory(dir));
  // Platform names are matched with their letter case, and an empty name is refused here although
  // a missing one falls back to a .dwg export.
  EXPECT_EQ(call("software_native_export_path", {{"platform", "AutoCAD"}}),
            "ERR:네이티브 내보내기는 아직 AutoCAD을(를) 지원하지 않습니다");
  EXPECT_EQ(call("software_native_export_path", {{"platform", ""}}), "ERR:네이티브 내보내기는 아직 을(를) 지원하지 않습니다");

  // Taken names, a dangling link among them.
  put("layers.dwg");
  // The link's target doesn't exist, so an existence check that follows links would call
  // layers-1.dwg free. The entry has to count as taken, which makes layers-2.dwg the next name.
  stdfs::create_symlink(dir / "gone.dwg", dir / "layers-1.dwg");
  auto r = path_for();
  EXPECT_EQ(member(r, "fileName"), "layers-2.dwg");
  EXPECT_EQ(member(r, "manifestFileName"), "layers-2.velqor.json");
  EXPECT_EQ(member(r, "manifestPath"), (dir / "layers-2.velqor.json").string());
  // Taken .dwg names don't affect the Rhino name: layers.native.3dm is still free, so it gets no
  // number.
  EXPECT_EQ(member(path_for({{"platform", "rhino"}}), "manifestFileName"), "layers.native.velqor.json");

  // Together with layers.dwg and the link at layers-1.dwg this fills the range up to 9998, the
  // last number tried. Freeing that one name below makes the command succeed again, which pins the
  // limit from both sides.
  for (int n = 2; n <= 9998; ++n) put("layers-" + std::to_string(n) + ".dwg", "");
  EXPECT_EQ(call("software_native_export_path"), "ERR:내보내기 파일 이름 충돌이 너무 많습니다");
  stdfs::remove(dir / "layers-9998.dwg");
  EXPECT_EQ(member(path_for(), "fileName"), "layers-9998.dwg");
}

TEST_F(NativeExport, ManifestPrettyFormSizeAndConfinement) {
  // The folder is missing: the folder text.
  auto missing = call("software_save_native_manifest", {{"fileName", "a.dwg"}, {"manifest", json::object{}}});
  // rfind with position 0 matches only at the start of the string. The prefix alone is compared
  // because the rest is the reason for the failure.
  EXPECT_EQ(missing.rfind("ERR:내보내기 폴더 확인 실패: ", 0), 0u) << missing;
  put("a.dwg");
  // The folder exists by now, so the refusal moves on to the export: a manifest is saved only
  // beside a native file that is there.
  EXPECT_EQ(call("software_save_native_manifest", {{"fileName", "b.dwg"}, {"manifest", nullptr}}),
            std::string("ERR:") + kNotFound);

  // Covers what a pretty printer can easily change: 40.0 must keep its fraction, empty containers
  // stay on one line, keys keep their order, and Korean text isn't escaped.
  json::value manifest = json::parse(
      R"({"platform":"autocad","exportedAt":40.0,"empty":{},"none":[],"list":[1,{"k":"한글"}],"flag":null})");
  // The command answers with the resolved path, so the expected one is built from the canonical
  // folder. The two spellings differ when the temporary folder is itself reached through a link.
  EXPECT_EQ(call("software_save_native_manifest", {{"fileName", " a.dwg "}, {"manifest", manifest}}),
            json::write(json::object{{"path", (stdfs::canonical(dir) / "a.velqor.json").string()},
                                     {"fileName", "a.velqor.json"}}));
  EXPECT_EQ(test::read_text(dir / "a.velqor.json"),
            "{\n  \"platform\": \"autocad\",\n  \"exportedAt\": 40.0,\n  \"empty\": {},\n  \"none\": [],\n"
            "  \"list\": [\n    1,\n    {\n      \"k\": \"한글\"\n    }\n  ],\n  \"flag\": null\n}");
  // Written in place: a second save replaces the content.
  EXPECT_EQ(call("software_save_native_manifest", {{"fileName", "a.dwg"}, {"manifest", "x"}}).rfind("{", 0), 0u);
  EXPECT_EQ(test::read_text(dir / "a.velqor.json"), "\"x\"");

  // A text manifest of exactly 131,072 bytes ("..." with its quotes), then one more.
  const std::string fill(transfer::kMaxNativeManifestBytes - 2, 'm');
  EXPECT_EQ(call("software_save_native_manifest", {{"fileName", "a.dwg"}, {"manifest", fill}}).rfind("{", 0), 0u);
  EXPECT_EQ(stdfs::file_size(dir / "a.velqor.json"), transfer::kMaxNativeManifestBytes);
  EXPECT_EQ(call("software_save_native_manifest", {{"fileName", "a.dwg"}, {"manifest", fill + "m"}}),
            "ERR:manifest가 너무 큽니다");
  // The refused save left the earlier file at its full size, so the length is checked before the
  // file is opened for writing.
  EXPECT_EQ(stdfs::file_size(dir / "a.velqor.json"), transfer::kMaxNativeManifestBytes);

  // A link at the manifest's name: the save fails and its target is untouched.
  test::write_text(env.root() / "target.txt", "keep");
  // The export must exist, or the save would stop at the not-found check and never meet the link.
  put("b.dwg");
  stdfs::create_symlink(env.root() / "target.txt", dir / "b.velqor.json");
  auto linked = call("software_save_native_manifest", {{"fileName", "b.dwg"}, {"manifest", json::object{}}});
  EXPECT_EQ(linked.rfind("ERR:manifest 저장 실패: ", 0), 0u) << linked;
  EXPECT_EQ(test::read_text(env.root() / "target.txt"), "keep");
}

TEST_F(NativeExport, LinksOutOfTheFolderAreRefusedEverywhere) {
  stdfs::create_directories(dir);
  test::write_text(env.root() / "outside.dwg", "secret");
  // The name obeys every naming rule and lies in the folder, but it resolves to a file outside.
  // The refusals below therefore depend on the resolved target, not on the spelling of the path.
  stdfs::create_symlink(env.root() / "outside.dwg", dir / "out.dwg");
  put("in.dwg");
  stdfs::create_symlink(dir / "in.dwg", dir / "alias.dwg");  // inside: allowed
  const std::string refused = std::string("ERR:") + kNotAllowed;
  EXPECT_EQ(call("software_save_native_manifest", {{"fileName", "out.dwg"}, {"manifest", 1}}), refused);
  EXPECT_EQ(call("software_download_native_file", {{"fileName", "out.dwg"}}), refused);
  EXPECT_EQ(call("software_open_native_file", {{"path", (dir / "out.dwg").string()}}), refused);
  EXPECT_EQ(call("software_open_native_file", {{"path", (env.root() / "outside.dwg").string()}}), refused);
  // This path leads outside as well, but nothing exists there. It can't be resolved, so the answer
  // is "not found" and not "not allowed".
  EXPECT_EQ(call("software_open_native_file", {{"path", (dir / ".." / "x").string()}}), std::string("ERR:") + kNotFound);
  EXPECT_TRUE(opener->urls().empty());
  EXPECT_FALSE(stdfs::exists(dir / "out.velqor.json"));

  // Any entry inside may be opened, by its canonical path.
  EXPECT_EQ(call("software_open_native_file", {{"path", (dir / "alias.dwg").string()}}), "null");
  // The alias arrives as in.dwg, the file it points to. The list holds exactly one entry because
  // the refused calls never got as far as the opener.
  EXPECT_EQ(opener->urls(), std::vector<std::string>{(stdfs::canonical(dir) / "in.dwg").string()});
  opener->failure = "no handler";
  EXPECT_EQ(call("software_open_native_file", {{"path", (dir / "in.dwg").string()}}), "ERR:파일 열기 실패: no handler");
}

TEST_F(NativeExport, Deletion) {
  EXPECT_EQ(call("software_delete_native_exports", {{"fileNames", json::array{}}}),
            R"({"requested":0,"deleted":[],"missing":[]})");
  put("A.dwg");
  put("a.dwg");
  put("a.velqor.json", "{}");
  put("m.velqor.json", "{}");
  // "A.dwg" and "a.dwg" are separate files, so this test needs a file system that tells letter
  // case apart. " a.dwg" trims to the same name as the entry after it.
  json::array names = {"A.dwg", " a.dwg", "a.dwg", "m.dwg", "none.native.skp"};
  // "requested" counts the five names as given, while the repeated a.dwg is reported once and not
  // listed as missing. For m.dwg only the manifest exists, and that is enough to count as deleted.
  // Parsing and writing the expected text again gives it the writer's own form.
  EXPECT_EQ(call("software_delete_native_exports", {{"fileNames", names}}),
            json::write(json::parse(R"({"requested":5,"deleted":[)"
                                    R"({"fileName":"A.dwg","manifestFileName":"A.velqor.json","nativeDeleted":true,"manifestDeleted":false},)"
                                    R"({"fileName":"a.dwg","manifestFileName":"a.velqor.json","nativeDeleted":true,"manifestDeleted":true},)"
                                    R"({"fileName":"m.dwg","manifestFileName":"m.velqor.json","nativeDeleted":false,"manifestDeleted":true}],)"
                                    R"("missing":["none.native.skp"]})")));
  EXPECT_TRUE(stdfs::is_empty(dir));

  // A bad name ends the command; what came before it stays removed.
  put("k.dwg");
  put("l.dwg");
  // Names are checked one at a time as their turn comes, not all in advance, so k.dwg is gone
  // before "../l.dwg" is refused and l.dwg is never reached.
  EXPECT_EQ(call("software_delete_native_exports", {{"fileNames", json::array{"k.dwg", "../l.dwg", "l.dwg"}}}),
            std::string("ERR:") + kBadName);
  EXPECT_FALSE(stdfs::exists(dir / "k.dwg"));
  EXPECT_TRUE(stdfs::exists(dir / "l.dwg"));

  json::array many;
  // The limit is 1,024 names and applies to the list as given: these 1,025 entries are all the
  // same name and are still refused, with nothing deleted.
  for (int i = 0; i < 1'025; ++i) many.emplace_back("l.dwg");
  EXPECT_EQ(call("software_delete_native_exports", {{"fileNames", many}}), "ERR:삭제할 네이티브 파일이 너무 많습니다");
  EXPECT_TRUE(stdfs::exists(dir / "l.dwg"));
  many.pop_back();
  EXPECT_EQ(call("software_delete_native_exports", {{"fileNames", many}}).rfind(R"({"requested":1024,"deleted":[{)", 0),
            0u);
  EXPECT_FALSE(stdfs::exists(dir / "l.dwg"));
}

TEST_F(NativeExport, DownloadThroughTheSaveDialog) {
  put("plan.native.skp", "SKP bytes");
  const auto out = env.root() / "out";
  stdfs::create_directories(out);

  // The dialog has been given no answer yet, which stands for the user cancelling. That is a
  // success with a null result, not an error.
  EXPECT_EQ(call("software_download_native_file", {{"fileName", " plan.native.skp "}}), "null");
  // ASSERT, because the lines below index the first request.
  ASSERT_EQ(dialog->requests().size(), 1u);
  EXPECT_EQ(dialog->requests()[0].default_name, "plan.native.skp");
  EXPECT_EQ(dialog->requests()[0].filter_label, "skp");
  // Only the last part of the ending reaches the dialog, "skp" and not "native.skp".
  EXPECT_EQ(dialog->requests()[0].extension, "skp");

  dialog->answer = out / "copy.skp";
  test::write_text(out / "copy.skp", "old");
  // An existing file at the chosen place is replaced, and the byte count is the length of "SKP
  // bytes", nine.
  EXPECT_EQ(call("software_download_native_file", {{"fileName", "plan.native.skp"}}),
            json::write(json::object{{"savedPath", (out / "copy.skp").string()}, {"bytes", 9}}));
  EXPECT_EQ(test::read_text(out / "copy.skp"), "SKP bytes");
  // Exactly one entry in the folder means that no temporary file stays behind next to the copy.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(out), stdfs::directory_iterator()), 1);

  // The export itself chosen: nothing copied, the file unchanged.
  dialog->answer = dir / "plan.native.skp";
  // Source and target are the same file here. Opening the target for writing first would empty the
  // export before it was read.
  EXPECT_EQ(call("software_download_native_file", {{"fileName", "plan.native.skp"}}),
            json::write(json::object{{"savedPath", (dir / "plan.native.skp").string()}, {"bytes", 9}}));
  EXPECT_EQ(test::read_text(dir / "plan.native.skp"), "SKP bytes");

  dialog->answer = out / "missing-folder" / "copy.skp";
  auto failed = call("software_download_native_file", {{"fileName", "plan.native.skp"}});
  // The folder picked in the dialog must exist; the download doesn't create it.
  EXPECT_EQ(failed, "ERR:파일 저장 실패: No such file or directory");
  EXPECT_EQ(call("software_download_native_file", {{"fileName", "none.dwg"}}), std::string("ERR:") + kNotFound);
  EXPECT_EQ(call("software_download_native_file", {{"fileName", "x.txt"}}), std::string("ERR:") + kBadName);
}

// Blank text, U+3000 included, becomes no value at all. Other text comes back with its outer
// blanks, so a caller that wants it trimmed must do that separately.
TEST(DropBlankString, Table) {
  EXPECT_EQ(text::drop_blank_string(std::nullopt), std::nullopt);
  EXPECT_EQ(text::drop_blank_string(""), std::nullopt);
  EXPECT_EQ(text::drop_blank_string(" \t\u3000"), std::nullopt);
  EXPECT_EQ(text::drop_blank_string(" a "), " a ");
}

// Adds a live bridge and an authenticated Rhino plug-in to the export fixture, so an import can
// run from the command to the tool call and back.
class NativeImport : public NativeExport {
 protected:
  cad::CadBridgePtr bridge;
  std::unique_ptr<test::SimCadPlugin> plugin;

  // The bridge is registered with the app before the plug-in connects through it. Without a
  // completed login no import could reach the plug-in, so that check ends the setup.
  void SetUp() override {
    cad::CadBridgeOptions o;
    o.timings = test::cad_test_timings();
    bridge = std::make_shared<cad::CadBridge>(app.runtime().executor(), "9.9.9", o);
    app.app()->manage(bridge);
    plugin = test::SimCadPlugin::connect_memory(app.app(), bridge, cad::CadPlatform::rhino);
    ASSERT_TRUE(plugin->wait_authenticated());
    put("house.native.3dm", "3DM");
    test::write_text(env.root() / "outside.3dm", "secret");
    // The name has a valid ending but resolves outside the folder, for the confinement case in the
    // parameter table.
    stdfs::create_symlink(env.root() / "outside.3dm", dir / "out.native.3dm");
  }
  // The plug-in goes first, then the bridge is told to stop, and then its links are waited for.
  // The bridge runs on the app's executor, and the app is destroyed after this, so the work has to
  // wind down here.
  void TearDown() override {
    plugin.reset();
    bridge->shutdown_signal->cancel();
    EXPECT_TRUE(test::wait_cad_memory_links_idle(5s));
    std::this_thread::sleep_for(20ms);
  }
  // Starts from a valid request and lets extra replace or add keys, so each case states only what
  // differs.
  json::object args(json::object extra) const {
    json::object a{{"fileName", "house.native.3dm"}, {"targetPlatform", "rhino"}};
    for (auto& kv : extra) a[kv.key()] = kv.value();
    return a;
  }
  // Gives "none" for a call that was never made, so a missing message fails the comparison instead
  // of reading past the end.
  std::string sent(std::size_t n) const {
    auto m = plugin->messages("cad:execute-tool");
    return n < m.size() ? json::write(m[n].at("payload").at("parameters")) : "none";
  }
};

TEST_F(NativeImport, ParametersTable) {
  const std::string path = (stdfs::canonical(dir) / "house.native.3dm").string();
  const std::string l256(256, 'L');
  // The expected text is compared as written, so the order of the keys matters. The rest must
  // start with a comma, or be empty.
  auto with_path = [&](std::string rest) {
    return R"({"nativeSidecarFilePath":)" + json::write(json::value(path)) + rest + "}";
  };
  // Blank optional fields are dropped, but a blank client id is refused. The import id keeps its
  // outer blanks, while tag, layer and document path are trimmed. Length counts after trimming:
  // 256 characters between two spaces pass, 257 fail. Line breaks around the document path are
  // removed; one inside it is refused.
  struct Case {
    json::object extra;
    std::string want;  // the parameters sent, or "ERR:" and the text (nothing sent)
  } cases[] = {
      {{}, with_path("")},
      {{{"componentId", "   "}, {"importId", " a "}}, with_path(R"(,"importId":" a ")")},
      {{{"componentId", "c"}, {"importId", nullptr}, {"targetTag", " t "}, {"targetLayer", " " + l256 + " "}},
       with_path(R"(,"componentId":"c","targetLayer":")" + l256 + R"(","targetTag":"t")")},
      {{{"targetLayer", l256 + "L"}}, "ERR:invalid target layer"},
      {{{"targetDocumentPath", "\nC:/a.3dm\r\n"}, {"targetDocumentName", "  "}},
       with_path(R"(,"targetDocumentPath":"C:/a.3dm")")},
      {{{"targetDocumentPath", "C:/a\nb.3dm"}}, "ERR:invalid target document path"},
      {{{"targetDocumentName", std::string(513, 'n')}}, "ERR:invalid target document name"},
      {{{"clientId", ""}}, "ERR:invalid client id"},
      {{{"clientId", "  "}}, "ERR:invalid client id"},
      {{{"targetPlatform", "Rhino"}}, "ERR:unknown platform: Rhino"},
      {{{"fileName", "gone.native.3dm"}}, std::string("ERR:") + kNotFound},
      {{{"fileName", "out.native.3dm"}}, std::string("ERR:") + kNotAllowed},
  };
  // Counts only the calls that were sent. Refused cases skip the increment, so sent(n) stays in
  // step, and the final count shows that none of them reached the plug-in.
  std::size_t n = 0;
  for (auto& c : cases) {
    auto got = call("software_import_native_file", args(c.extra));
    if (c.want.starts_with("ERR:")) {
      EXPECT_EQ(got, c.want) << json::write(c.extra);
      continue;
    }
    EXPECT_NE(got.find(R"("success":true)"), std::string::npos) << got;
    EXPECT_EQ(sent(n++), c.want) << json::write(c.extra);
  }
  EXPECT_EQ(plugin->messages("cad:execute-tool").size(), n);
  auto first = plugin->messages("cad:execute-tool").front().at("payload");
  EXPECT_EQ(first.at("toolName").as_string(), "import-native-sidecar");

  // A client id is trimmed.
  auto client = plugin->wait_authenticated().value_or("");
  // Should the id be missing, value_or would leave only blanks, which the command refuses, so the
  // check below would fail.
  auto chosen = call("software_import_native_file", args({{"clientId", " " + client + " "}}));
  EXPECT_NE(chosen.find(R"("success":true)"), std::string::npos) << chosen;
}

TEST_F(NativeImport, RepliesAreJudgedBySuccessAndError) {
  // Only the JSON boolean true is a success; the text "true" and the number 1 are not. An error
  // that is a string is passed on even when empty, which gives a bare "ERR:". A missing or
  // non-string error gets the general text.
  struct Case {
    json::object reply;
    std::string want;
  } cases[] = {
      {{{"success", true}, {"importedCount", 3}}, "unchanged"},
      {{{"success", "true"}}, "ERR:CAD로 네이티브 파일 가져오기에 실패했습니다"},
      {{{"success", false}, {"error", ""}}, "ERR:"},
      {{{"success", false}, {"error", "레이어가 잠겨 있습니다"}}, "ERR:레이어가 잠겨 있습니다"},
      {{{"success", 1}, {"error", 5}}, "ERR:CAD로 네이티브 파일 가져오기에 실패했습니다"},
  };
  for (auto& c : cases) {
    plugin->script_tool("import-native-sidecar", CadToolScript{}.with_result(c.reply));
    auto got = call("software_import_native_file", args({}));
    if (c.want.starts_with("ERR:")) {
      EXPECT_EQ(got, c.want) << json::write(c.reply);
    } else {
      // The reply unchanged, whatever the bridge passes with it.
      ASSERT_FALSE(got.starts_with("ERR:")) << got;
      const auto v = json::parse(got);
      EXPECT_EQ(json::write(v.at("success")), "true") << got;
      EXPECT_EQ(json::write(v.at("importedCount")), "3") << got;
    }
  }
}

}  // namespace
}  // namespace vq
