/*
 * Drives the receiving side of a transfer with a scripted plug-in and checks the reply, the files
 * left on disk and the progress told on the way. A test connects a plug-in, scripts its export
 * tool and then calls prepare; the code under test hands the plug-in two file paths, judges what
 * it finds there and returns a preparation id. That id begins both file names and is what the
 * cleanup call takes. staged() looks at the whole staging folder, so files kept by one preparation
 * show up in later checks of the same test.
 */
#include <gtest/gtest.h>

#include "support/fake_backend.hpp"
#include "support/memory_probe.hpp"
#include "transfer/receive_fixture.hpp"

namespace vq::test {
namespace {

// Crosses four platforms with what the plug-in wrote and what it said about the sidecar. Revit and
// Rhino have to deliver one. AutoCAD and ZWCAD may go without, but only if the reply carries the
// boolean false; a marker file then records the absence.
TEST_F(WorkshareReceive, ExportAcrossPlatformsAndPluginBehaviours) {
  const std::string missing(transfer::kSidecarMissing);
  struct Case {
    cad::CadPlatform platform;
    Sidecar sidecar;
    // nullopt stands for a reply without the flag, which is not the same as false: with no sidecar
    // written, AutoCAD passes on false and fails on nullopt.
    std::optional<json::value> available;
    std::optional<std::string> error;  // nullopt: prepared
    // Whether an ".unavailable" file is expected beside the sidecar path after a successful
    // export.
    bool marker = false;
  };
  std::vector<Case> cases;
  for (auto p : {cad::CadPlatform::revit, cad::CadPlatform::rhino}) {
    cases.push_back({p, Sidecar::written, {}, {}});
    // Saying false does not excuse these two platforms: the error is the same as with no flag at
    // all.
    cases.push_back({p, Sidecar::not_written, json::value(false), missing});
    cases.push_back({p, Sidecar::not_written, {}, missing});
    cases.push_back({p, Sidecar::folder, json::value(false), missing});
  }
  for (auto p : {cad::CadPlatform::autocad, cad::CadPlatform::zwcad}) {
    cases.push_back({p, Sidecar::written, {}, {}});
    // The file on disk outweighs the flag: the sidecar is kept although the reply says false, and
    // no marker is expected.
    cases.push_back({p, Sidecar::written, json::value(false), {}});
    cases.push_back({p, Sidecar::not_written, json::value(false), {}, true});
    cases.push_back({p, Sidecar::not_written, json::value(true), missing});
    cases.push_back({p, Sidecar::not_written, {}, missing});
    // The text "false" is not the boolean, so it excuses nothing.
    cases.push_back({p, Sidecar::not_written, json::value("false"), missing});
    // A folder at the sidecar path counts as no file, so false leads to a marker here just as it
    // does when nothing was written.
    cases.push_back({p, Sidecar::folder, json::value(false), {}, true});
    cases.push_back({p, Sidecar::folder, {}, missing});
  }
  for (auto& c : cases) {
    const std::string platform(cad::cad_platform_name(c.platform));
    const std::string label = platform + " sidecar " + std::to_string(int(c.sidecar)) + " available " +
                              (c.available ? json::write(*c.available) : "missing");
    auto cad = plugin(c.platform);
    cad->script_tool("export-selected-mesh", exporting({c.sidecar, c.available}));
    auto r = prepare({{"platform", platform}});
    // The id is made inside prepare, so the paths can only be learned from the request the plug-in
    // received. They are read before the verdict because the request is sent in the failing cases
    // too.
    auto call = cad->messages("cad:execute-tool").at(0).at("payload").as_object();
    const std::string bundle_path(call.at("parameters").at("bundleFilePath").as_string());
    const std::string sidecar_path(call.at("parameters").at("nativeSidecarFilePath").as_string());
    // A refused export must leave nothing staged, even though the plug-in may have written its
    // bundle before the sidecar was found missing.
    if (c.error) {
      ASSERT_FALSE(r.ok) << label;
      EXPECT_EQ(r.error, *c.error) << label;
      EXPECT_EQ(staged(), std::vector<std::string>{}) << label;
      continue;
    }
    ASSERT_TRUE(r.ok) << label << ": " << r.error;
    const auto& out = r.value.as_object();
    const std::string id(out.at("preparationId").as_string());
    // Comparing the whole text pins member order and rules out extra members. The evidence names
    // autocad for each platform while sourcePlatform follows the argument, so the evidence must
    // not be filled from the request.
    EXPECT_EQ(json::write(r.value), R"({"preparationId":")" + id + R"(","sourcePlatform":")" + platform +
                                        R"(","semanticEvidence":{"source":{"platform":"autocad"},"units":"mm","meshes":[]}})")
        << label;
    // The exact request is part of the contract with the plug-ins. Both paths sit directly under
    // root() and share the id; the thresholds are 8 MiB inline and 2 MiB for compression.
    EXPECT_EQ(json::write(call.at("parameters")),
              R"({"units":"mm","maxTriangles":0,"bundleFilePath":")" + (root() / (id + ".bundle.json")).string() +
                  R"(","inlineThresholdBytes":8388608,"compressionThresholdBytes":2097152,"includeNativeSidecar":true,)"
                  R"("nativeSidecarFilePath":")" +
                  (root() / (id + "." + std::string(native_sidecar_file_name(platform)))).string() + R"("})")
        << label;
    EXPECT_EQ(read_text(bundle_path), kBundle) << label;
    const auto marker = sidecar_path + ".unavailable";
    EXPECT_EQ(stdfs::exists(marker), c.marker) << label;
    if (c.marker) {
      EXPECT_EQ(read_text(marker), "native-sidecar-unavailable") << label;
      // 26 is the length of the marker text itself, so no line end or terminator may follow it.
      EXPECT_EQ(stdfs::file_size(marker), 26u);
      // A folder in the sidecar's place is no missing sidecar when read back.
      if (c.sidecar == Sidecar::not_written)
        EXPECT_EQ(transfer::read_prepared_sidecar(sidecar_path, "x"), std::nullopt) << label;
      else
        EXPECT_THROW(transfer::read_prepared_sidecar(sidecar_path, "x"), Error) << label;
    } else {
      // The second argument is only the name used in the error text, so "x" does for a sidecar
      // that can be read.
      EXPECT_EQ(transfer::read_prepared_sidecar(sidecar_path, "x"), "NATIVE") << label;
    }
    // Cleanup needs the platform as well as the id, because the platform decides the sidecar's
    // file name.
    auto cleaned = invoke("workshare_receive_cleanup", {{"platform", platform}, {"preparationId", id}});
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_TRUE(cleaned.value.is_null());
    // Only an empty folder in place of the sidecar may stay.
    if (c.sidecar == Sidecar::folder) stdfs::remove(sidecar_path);
    EXPECT_EQ(staged(), std::vector<std::string>{}) << label;
  }
}

// check_export_reply refuses by throwing and accepts by returning. Only an object whose "success"
// is the boolean true gets through.
TEST(ExportReply, Verdict) {
  // The bridge hands a plug-in's reply on as it came; one that is no object
  // is refused like a failed export.
  struct Case {
    json::value reply;
    std::string error;  // "accepted", or the refusal
  };
  const std::string failed(transfer::kExportFailed);
  // The number 1 is no substitute for true. An "error" text is passed on as it is, even when
  // empty, and is ignored once "success" is true; without one the general message is used.
  const std::vector<Case> cases = {
      {json::array{json::object{{"success", true}}}, failed},
      {"success", failed},
      {nullptr, failed},
      {true, failed},
      {json::object{{"success", 1}}, failed},
      {json::object{{"success", false}, {"error", ""}}, ""},
      {json::object{{"success", true}, {"error", "ignored"}}, "accepted"},
  };
  for (const auto& c : cases) {
    // Stays in place only if nothing is thrown, which keeps acceptance apart from a refusal with
    // an empty message.
    std::string got = "accepted";
    try {
      transfer::check_export_reply(c.reply);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << json::write(c.reply);
  }
}

// Uses one connected plug-in throughout and scripts it anew for each step. The files of the one
// successful preparation stay on disk, and the last check relies on that.
TEST_F(WorkshareReceive, ReplyFormsAndFailures) {
  auto cad = plugin(cad::CadPlatform::rhino);
  struct Case {
    std::string name;
    CadToolScript script;
    std::string error;
  } cases[] = {
      {"success as text", CadToolScript::of(Kind::answer).with_result(json::object{{"success", "yes"}}),
       std::string(transfer::kExportFailed)},
      {"refused without text", CadToolScript::of(Kind::answer).with_result(json::object{{"success", false}}),
       std::string(transfer::kExportFailed)},
      {"refused with text",
       CadToolScript::of(Kind::answer).with_result(json::object{{"success", false}, {"error", "선택이 없습니다"}}),
       "선택이 없습니다"},
      {"plug-in error", CadToolScript::of(Kind::error).with_error("boom"), "boom"},
  };
  for (auto& c : cases) {
    // Scripting the same tool again replaces the former answer; otherwise the second case would
    // still see the first one's reply.
    cad->script_tool("export-selected-mesh", c.script);
    auto r = prepare({{"platform", "rhino"}});
    ASSERT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(staged(), std::vector<std::string>{}) << c.name;
  }
  // The bundle inline in the reply replaces whatever the plug-in wrote.
  cad->script_tool("export-selected-mesh", CadToolScript::computed_by([](const json::object& p) {
                     // Both files are written first, so the check below can tell the inline bundle
                     // from the one on disk: "stale" must give way to {"units":"m"}, while the
                     // sidecar still comes from the file.
                     write_text(std::string(p.at("bundleFilePath").as_string()), "stale");
                     write_text(std::string(p.at("nativeSidecarFilePath").as_string()), "3DM");
                     return json::object{{"success", true},
                                         {"result", json::object{{"bundle", json::object{{"units", "m"}}}}}};
                   }));
  auto r = prepare({{"platform", "rhino"}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string id(r.value.at("preparationId").as_string());
  EXPECT_EQ(read_text(root() / (id + ".bundle.json")), R"({"units":"m"})");
  // Units other than mm are not carried into the evidence, which leaves an empty object here.
  EXPECT_EQ(json::write(r.value.at("semanticEvidence")), "{}");
  // A bundle that is not JSON fails the evidence parse; its files go.
  cad->script_tool("export-selected-mesh", exporting({Sidecar::written, {}, "{not json"}));
  r = prepare({{"platform", "rhino"}});
  ASSERT_FALSE(r.ok);
  // Finding the prefix at position 0 is a starts-with test; what follows is the parser's own
  // wording and is left open.
  EXPECT_EQ(r.error.rfind("시맨틱 증거 번들 파싱 실패: ", 0), 0u) << r.error;
  // id still belongs to the earlier, successful preparation. The failed one may remove its own
  // files but not these two.
  EXPECT_EQ(staged(), (std::vector<std::string>{id + ".bundle.json", id + ".native.3dm"}));
}

TEST_F(WorkshareReceive, EventsAndArgumentChecks) {
  auto cad = plugin(cad::CadPlatform::autocad);
  cad->script_tool("export-selected-mesh", exporting({}));
  clear_events();
  // Blanks around the transfer id and the client id are trimmed: both are padded here and the call
  // still succeeds.
  auto r = prepare({{"platform", "autocad"}, {"transferId", " t-1 "}, {"clientId", " " + cad->wait_authenticated().value() + " "}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(progress(), (std::vector<Progress>{{"preparing", 10}, {"exporting", 25}, {"processing", 55}}));
  // A failed export still told its first two phases.
  cad->script_tool("export-selected-mesh", exporting({Sidecar::not_written}));
  clear_events();
  EXPECT_FALSE(prepare({{"platform", "autocad"}, {"transferId", "t-1"}}).ok);
  // "processing" is told only after the export has been accepted, so a missing sidecar ends the
  // list at 25.
  EXPECT_EQ(progress(), (std::vector<Progress>{{"preparing", 10}, {"exporting", 25}}));

  // Without a transfer id a preparation succeeds but tells no progress, so the count must not
  // move.
  const auto before = progress_events();
  cad->script_tool("export-selected-mesh", exporting({}));
  EXPECT_TRUE(prepare({{"platform", "autocad"}}).ok);
  EXPECT_EQ(progress_events(), before);
  const std::size_t calls = cad->messages("cad:execute-tool").size();
  // Platform names are matched exactly, with neither case nor blanks forgiven. A blank client id
  // is an error rather than an absent one, and trimming does not help a blank inside a transfer
  // id.
  struct Case {
    json::object args;
    std::string error;
  } cases[] = {
      {{{"platform", "Revit"}, {"transferId", "t-1"}}, "unknown platform: Revit"},
      {{{"platform", " autocad"}, {"transferId", "t-1"}}, "unknown platform:  autocad"},
      {{{"platform", "autocad"}, {"clientId", "  "}, {"transferId", "t-1"}}, "invalid client id"},
      {{{"platform", "autocad"}, {"transferId", "t 1"}}, "invalid transfer id"},
  };
  for (auto& c : cases) {
    auto bad = prepare(c.args);
    EXPECT_EQ(bad.error, c.error);
  }
  EXPECT_EQ(progress_events(), before);
  // Bad arguments are refused before the plug-in is asked or any progress is told, even where the
  // transfer id itself is valid.
  EXPECT_EQ(cad->messages("cad:execute-tool").size(), calls);
  // A known platform with valid arguments gets as far as the search for a plug-in, and only
  // autocad is connected.
  EXPECT_EQ(prepare({{"platform", "revit"}}).error, "revit plugin is not connected");
}

// 300 "seconds" of 10 ms, then a started grace of 300 ms that runs out: the
// plug-in's "started", sent at once, has 3 s to reach the bridge (with 2 ms a
// loaded CI run saw it more than 850 ms late and judged the tool never
// started).
class WorkshareReceiveUnconfirmed : public WorkshareReceive {
 protected:
  // Replaces the base SetUp without calling it. The wait comes to 300 x 10 ms plus 300 ms, about
  // 3.3 s, before an export counts as unconfirmed.
  void SetUp() override { start_bridge(10ms, 300ms); }
};

// When the tool has started but never reports, Revit's files may stand in for the answer if they
// are complete. An empty element list is not complete, and Rhino gets no such reading.
TEST_F(WorkshareReceiveUnconfirmed, RevitExportIsAcceptedFromCompleteFiles) {
  const std::string revit_bundle = R"({"schemaVersion":"3.1","source":{"platform":"revit"}})";
  auto started_never_done = [&](std::string sidecar) {
    // The answer is due after 30 s, far beyond the 3.3 s the bridge waits, so the success returned
    // below never arrives in time and only the files can speak.
    return CadToolScript::of(Kind::start_then_answer, 30s).with_compute([revit_bundle, sidecar](const json::object& p) {
      write_text(std::string(p.at("bundleFilePath").as_string()), revit_bundle);
      write_text(std::string(p.at("nativeSidecarFilePath").as_string()), sidecar);
      return json::object{{"success", true}};
    });
  };
  const std::string complete = R"({"schemaVersion":"revit-native-1.0","elements":[{"id":1}]})";
  const std::string empty = R"({"schemaVersion":"revit-native-1.0","elements":[]})";
  {
    auto cad = plugin(cad::CadPlatform::revit);
    cad->script_tool("export-selected-mesh", started_never_done(complete));
    auto r = prepare({{"platform", "revit"}});
    ASSERT_TRUE(r.ok) << r.error;
    // One call only: the export may have run already, so an unconfirmed one must not be sent
    // again.
    EXPECT_EQ(cad->messages("cad:execute-tool").size(), 1u);
    const std::string id(r.value.at("preparationId").as_string());
    EXPECT_EQ(read_text(root() / (id + ".bundle.json")), revit_bundle);
    EXPECT_EQ(read_text(root() / (id + ".native.revit.json")), complete);

    cad->script_tool("export-selected-mesh", started_never_done(empty));
    r = prepare({{"platform", "revit"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("OUTCOME_UNKNOWN: revit tool started but did not report", 0), 0u) << r.error;
    EXPECT_EQ(staged().size(), 2u);  // only the first preparation's files
  }
  {
    auto cad = plugin(cad::CadPlatform::rhino);
    // The same files that were enough for Revit are offered here, so the platform alone makes the
    // difference.
    cad->script_tool("export-selected-mesh", started_never_done(complete));
    auto r = prepare({{"platform", "rhino"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("OUTCOME_UNKNOWN: rhino tool started but did not report", 0), 0u) << r.error;
    EXPECT_EQ(cad->messages("cad:execute-tool").size(), 1u);
  }
}

// An unconfirmed export is judged by the files it left, each read no further
// than its bound: a bundle grown past it proves nothing and is never held.
TEST_F(WorkshareReceiveUnconfirmed, FilesPastTheirBoundProveNothing) {
  auto cad = plugin(cad::CadPlatform::revit);
  cad->script_tool("export-selected-mesh",
                   CadToolScript::of(Kind::start_then_answer, 30s).with_compute([](const json::object& p) {
                     const std::string bundle(p.at("bundleFilePath").as_string());
                     write_text(bundle, R"({"schemaVersion":"3.1","source":{"platform":"revit"}})");
                     // Growing the file keeps the valid JSON at its head, so a reader that looked
                     // only at the start would be fooled.
                     stdfs::resize_file(bundle, kLyingBodyBytes);  // sparse: no disk taken
                     // The sidecar is complete, which leaves the bundle's size as the reason for
                     // the refusal.
                     write_text(std::string(p.at("nativeSidecarFilePath").as_string()),
                                R"({"schemaVersion":"revit-native-1.0","elements":[{"id":1}]})");
                     return json::object{{"success", true}};
                   }));
  // The peak has to be reset before the baseline is read, or memory used by earlier tests would
  // count against this one.
  ASSERT_TRUE(reset_peak_rss());
  const std::size_t before = current_rss_bytes();
  auto r = prepare({{"platform", "revit"}});
  if (kResidentFiguresHold) {
    // Leaves room for one buffer of the full bound and half as much again, but not for two.
    EXPECT_LT(peak_rss_bytes() - before, kMaxBundleBytes * 3 / 2);
  }
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("OUTCOME_UNKNOWN: revit tool started but did not report", 0), 0u) << r.error;
}

TEST_F(WorkshareReceive, CleanupAndPreparedFiles) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string braced = "{" + id + "}";
  // The same UUID in two spellings gives two separate sets of files, so cleaning one must leave
  // the other alone.
  for (auto& name : {id, braced}) {
    write_text(root() / (name + ".bundle.json"), "B");
    write_text(root() / (name + ".native.zwcad.dwg"), "D");
    write_text(root() / (name + ".native.zwcad.dwg.unavailable"), "M");
  }
  auto r = invoke("workshare_receive_cleanup", {{"platform", "zwcad"}, {"preparationId", braced}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(staged(), (std::vector<std::string>{id + ".bundle.json", id + ".native.zwcad.dwg",
                                                id + ".native.zwcad.dwg.unavailable"}));
  // Cleaning up again succeeds although the files are gone, so a caller may repeat the request.
  EXPECT_TRUE(invoke("workshare_receive_cleanup", {{"platform", "zwcad"}, {"preparationId", braced}}).ok);
  // The second id is one digit short. The third has a valid UUID after "../", which would lead out
  // of the staging folder if it became a file name.
  for (const std::string& bad : std::vector<std::string>{"not-a-uuid", "0f8fad5b-d9cb-469f-a165-70867728950", "../" + id}) {
    auto c = invoke("workshare_receive_cleanup", {{"platform", "zwcad"}, {"preparationId", bad}});
    EXPECT_EQ(c.error, "invalid preparation id") << bad;
  }
  EXPECT_EQ(invoke("workshare_receive_cleanup", {{"platform", "ZWCAD"}, {"preparationId", id}}).error,
            "unknown platform: ZWCAD");
  // Other spellings of a UUID are accepted too, and go into the file name unchanged, neither
  // lowercased nor given dashes.
  for (const std::string& form : std::vector<std::string>{"0F8FAD5BD9CB469FA16570867728950E", "urn:uuid:" + id}) {
    auto paths = transfer::prepared_transfer_paths("rhino", form);
    EXPECT_EQ(paths.bundle, root() / (form + ".bundle.json"));
    EXPECT_EQ(paths.sidecar, root() / (form + ".native.3dm"));
  }

  // Reading back: the sidecar, none beside its marker, else the sidecar text.
  const auto sidecar = root() / (id + ".native.zwcad.dwg");
  // The marker is still there as well: a sidecar that can be read wins over it.
  EXPECT_EQ(transfer::read_prepared_sidecar(sidecar, "native.zwcad.dwg"), "D");
  stdfs::remove(sidecar);
  EXPECT_EQ(transfer::read_prepared_sidecar(sidecar, "native.zwcad.dwg"), std::nullopt);
  stdfs::remove(root() / (id + ".native.zwcad.dwg.unavailable"));
  stdfs::create_directories(root() / (id + ".native.zwcad.dwg.unavailable"));
  try {
    transfer::read_prepared_sidecar(sidecar, "native.zwcad.dwg");
    ADD_FAILURE() << "a marker folder is no marker";
  } catch (const Error& e) {
    // The reason at the end is that of the missing sidecar; the argument supplies the name in
    // brackets.
    EXPECT_STREQ(e.what(),
                 "네이티브 사이드카(native.zwcad.dwg)가 생성되지 않았습니다 — CAD 플러그인을 업데이트한 뒤 다시 내보내 "
                 "주세요: No such file or directory");
  }
  // Takes only the two paths. The marker's name follows from the sidecar's, and staged() must come
  // back empty although the sidecar itself is already gone.
  transfer::remove_prepared_files(root() / (id + ".bundle.json"), sidecar);
  EXPECT_EQ(staged(), std::vector<std::string>{});
  try {
    // A missing bundle is an error, unlike a missing sidecar, which a marker can excuse.
    transfer::read_prepared_bundle(root() / (id + ".bundle.json"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "준비된 번들을 읽을 수 없습니다: No such file or directory");
  }
}

}  // namespace
}  // namespace vq::test
