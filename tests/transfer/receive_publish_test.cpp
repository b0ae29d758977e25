/*
 * Sends staged CAD exports through the receive command to a fake back end and checks the requests,
 * the progress steps and the files left behind. A publish takes a prepared export or makes its
 * own, then creates a model unless one is given, creates a draft version, uploads the bundle and
 * any sidecar, and commits. The failure tests stop this chain at different points and compare what
 * each kind of export leaves in the staging folder. Further tests cover oversized files and the
 * checks made before the first request.
 */
#include <gtest/gtest.h>

#include "support/fake_backend.hpp"
#include "support/memory_probe.hpp"
#include "transfer/receive_fixture.hpp"

namespace vq::test {
namespace {

// ---- publishing ---------------------------------------------------------------------------------



const json::value kObject = json::parse(
    R"({"id":"o1","origin":"observed","decision":"review","source":{"sourceObjectIds":["s1"]},)"
    R"("representationRefs":[{"kind":"mesh","id":"m1"}],"relations":[],"parameters":{}})");

// The content of one named part of a multipart body.
std::string part(const std::string& body, std::string_view name) {
  // The closing quote is part of the search, so asking for "file" doesn't stop at "fileName".
  auto at = body.find("name=\"" + std::string(name) + "\"");
  // A marker instead of "", so a part that is absent can't pass for one that is empty.
  if (at == std::string::npos) return "<none>";
  // A blank line ends the part's headers; the 4 steps over its two line breaks. The content runs
  // to the next line break followed by "--", so it must not contain that sequence itself.
  auto start = body.find("\r\n\r\n", at) + 4;
  return body.substr(start, body.find("\r\n--", start) - start);
}

class WorkshareReceivePublish : public WorkshareReceive {
 protected:
  // The bridge has to exist before the tests connect plug-ins. Routes come last because they also
  // clear the request log, which keeps the sign-in out of the counts.
  void SetUp() override {
    WorkshareReceive::SetUp();
    sign_in();
    routes();
  }
  // The back end that accepts every step; requests forgotten.
  void routes() {
    // Setting every route again also undoes the answer that a failure case put in place, so this
    // must run before the next case is arranged.
    backend.route("POST", "/send-mode/projects/p1/models", FakeResponse::json(201, json::object{{"id", "m1"}}));
    backend.route("POST", "/send-mode/projects/p1/versions", FakeResponse::json(201, json::object{{"id", "v1"}}));
    backend.route("POST", "/send-mode/projects/p1/versions/v1/artifacts",
                  FakeResponse::json(201, json::object{{"id", "a1"}}));
    backend.route("POST", "/send-mode/projects/p1/versions/v1/commit",
                  FakeResponse::json(200, json::object{{"id", "v1"}, {"status", "committed"}}));
    backend.route("DELETE", "/send-mode/projects/p1/versions/v1", FakeResponse::json(200, json::object{}));
    backend.clear_requests();
  }
  // Fills in p1 only when the caller gave no project, so an empty id still reaches the check under
  // test. The right side of an assignment is evaluated first since C++17; otherwise the [] would
  // insert the key before contains() looked for it.
  Outcome publish(json::object args) {
    args["projectId"] = args.contains("projectId") ? args.at("projectId") : json::value("p1");
    return invoke("workshare_receive", std::move(args));
  }
  std::vector<RecordedRequest> uploads() const {
    return backend.requests("POST", "/send-mode/projects/p1/versions/v1/artifacts");
  }
  std::size_t deletes() const { return backend.count("DELETE", "/send-mode/projects/p1/versions/v1"); }
  // The plug-in lives only inside this function. A later publish of the returned id therefore has
  // to work from the staged files, with no plug-in of this call left to ask. A failed preparation
  // gives "".
  std::string prepared(cad::CadPlatform p, PluginExport e = {}) {
    auto cad = plugin(p);
    cad->script_tool("export-selected-mesh", exporting(e));
    auto r = prepare({{"platform", std::string(cad::cad_platform_name(p))}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? std::string(r.value.at("preparationId").as_string()) : std::string();
  }
};

TEST_F(WorkshareReceivePublish, PreparedSelectionBecomesACommittedVersion) {
  const auto id = prepared(cad::CadPlatform::autocad);
  clear_events();
  auto r = publish({{"platform", "autocad"}, {"preparationId", id}, {"transferId", "t-1"}, {"title", "  1층 평면  "},
                    {"x", 12.5}, {"y", -12.5}, {"semanticObjects", json::array{kObject}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::write(r.value), R"({"id":"v1","status":"committed"})");
  // There is no "exporting" step, because the files were already prepared.
  EXPECT_EQ(progress(), (std::vector<Progress>{{"preparing", 10},
                                               {"processing", 55},
                                               {"creating-model", 65},
                                               {"creating-version", 75},
                                               {"uploading-bundle", 82},
                                               {"uploading-sidecar", 92},
                                               {"complete", 100}}));
  auto model = backend.requests("POST", "/send-mode/projects/p1/models").at(0);
  EXPECT_EQ(model.body, R"({"name":"1층 평면","sourcePlatform":"autocad"})");
  EXPECT_EQ(model.header("authorization"), "Bearer acc-1");
  auto version = backend.requests("POST", "/send-mode/projects/p1/versions").at(0);
  // Coordinates are rounded to whole numbers with halves going away from zero, 12.5 to 13.0 and
  // -12.5 to -13.0, and are still written with a fraction. The preparation id serves as the local
  // node id, and the title is sent trimmed. The version is created as a draft and becomes final
  // only with the commit.
  EXPECT_EQ(version.body,
            R"({"modelId":"m1","title":"1층 평면","sourcePlatform":"autocad","draft":true,"metadata":{"localNodeId":")" +
                id +
                R"(","nodeKind":"received","position":{"x":13.0,"y":-13.0}},"transform":{"sourcePlatform":"autocad",)"
                R"("targetPlatform":"autocad","transformType":"autocad_receive","transport":"mesh_bundle",)"
                R"("nativeAttempted":false,"nativeSucceeded":false,"status":"succeeded"}})");
  auto sent = uploads();
  // ASSERT, because both uploads are indexed below; the bundle must come before the sidecar.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(part(sent[0].body, "kind"), "mesh_bundle");
  EXPECT_EQ(part(sent[0].body, "platform"), "autocad");
  EXPECT_EQ(part(sent[0].body, "fileName"), "bundle.json");
  EXPECT_NE(sent[0].body.find("filename=\"bundle.json\"\r\nContent-Type: application/json\r\n"), std::string::npos);
  // Attaching semantic objects raises the schema version from 3.1 to 3.2 and appends the contract
  // name and the list after the existing keys. The rest of the bundle keeps its order.
  EXPECT_EQ(part(sent[0].body, "file"),
            R"({"schemaVersion":"3.2","source":{"platform":"autocad"},"units":"mm","meshes":[],)"
            R"("semanticContract":"velqor-semantic-1.0","semanticObjects":[)" +
                json::write(kObject) + "]}");
  EXPECT_EQ(part(sent[1].body, "kind"), "native_sidecar");
  EXPECT_EQ(part(sent[1].body, "fileName"), id + ".native.autocad.dwg");
  EXPECT_EQ(part(sent[1].body, "file"), "NATIVE");
  EXPECT_NE(sent[1].body.find("filename=\"" + id + ".native.autocad.dwg\"\r\nContent-Type: application/octet-stream\r\n"),
            std::string::npos);
  EXPECT_EQ(backend.count("POST", "/send-mode/projects/p1/versions/v1/commit"), 1u);
  EXPECT_EQ(deletes(), 0u);
  // A successful publish removes both staged files, which is why the second attempt with the same
  // id finds no bundle to read.
  EXPECT_EQ(staged(), std::vector<std::string>{});

  auto again = publish({{"platform", "autocad"}, {"preparationId", id}});
  EXPECT_EQ(again.error, "준비된 번들을 읽을 수 없습니다: No such file or directory");
}

TEST_F(WorkshareReceivePublish, DirectExportIntoAGivenModel) {
  auto cad = plugin(cad::CadPlatform::zwcad);
  // The plug-in writes no sidecar and says so with an explicit false. For this DWG platform the
  // publish then goes on without one.
  cad->script_tool("export-selected-mesh", exporting({Sidecar::not_written, json::value(false)}));
  clear_events();
  auto r = publish({{"platform", "zwcad"}, {"modelId", "m9"}, {"transferId", "t-1"}, {"title", "   "}, {"y", 7.4},
                    {"semanticObjects", json::array{}}});
  ASSERT_TRUE(r.ok) << r.error;
  // The model and sidecar steps are reported even though a model was given and no sidecar is sent,
  // so the percentages follow the same course in both cases.
  EXPECT_EQ(progress(), (std::vector<Progress>{{"preparing", 10},
                                               {"exporting", 25},
                                               {"processing", 55},
                                               {"creating-model", 65},
                                               {"creating-version", 75},
                                               {"uploading-bundle", 82},
                                               {"uploading-sidecar", 92},
                                               {"complete", 100}}));
  EXPECT_EQ(backend.count("POST", "/send-mode/projects/p1/models"), 0u);
  auto version = backend.requests("POST", "/send-mode/projects/p1/versions").at(0).json().as_object();
  EXPECT_EQ(version.at("modelId"), "m9");
  // A title of blanks counts as none and is replaced by one made from the platform name.
  EXPECT_EQ(version.at("title"), "zwcad 내보내기");
  // x was left out and takes its default of 40; y is rounded from 7.4 to 7.
  EXPECT_EQ(json::write(version.at("metadata").at("position")), R"({"x":40.0,"y":7.0})");
  const std::string id(version.at("metadata").at("localNodeId").as_string());
  // The publish made its own id for the export; 36 is the length of a UUID written with hyphens.
  EXPECT_EQ(id.size(), 36u);
  // The marked DWG export has no sidecar to send; the bundle goes as exported.
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  // An empty list of semantic objects leaves the bundle byte for byte as exported, including its
  // schema version 3.1.
  EXPECT_EQ(part(sent[0].body, "file"), kBundle);
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(WorkshareReceivePublish, FailuresAndWhatTheyLeave) {
  const std::string wrapped_sidecar = "네이티브 사이드카 업로드 실패: 아티팩트 업로드 실패 (HTTP 500) - disk full";
  // uploads counts attempts, the refused one included, and commit says whether a commit was
  // requested, not whether it succeeded. The version is deleted only when the failure comes after
  // the bundle was accepted, so the sidecar and commit cases expect one delete and the others
  // none.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    std::size_t uploads, deletes;
    bool commit;
  } cases[] = {
      {"sidecar upload refused",
       [&] {
         // Queued answers are used in order: the first upload, the bundle, is accepted and the
         // second, the sidecar, is refused.
         backend.queue("POST", "/send-mode/projects/p1/versions/v1/artifacts",
                       {FakeResponse::json(201, json::object{}), FakeResponse::text(500, "disk full")});
       },
       wrapped_sidecar, 2, 1, false},
      {"commit refused",
       [&] { backend.route("POST", "/send-mode/projects/p1/versions/v1/commit", FakeResponse::text(409, "late")); },
       "버전 발행 실패: 버전 발행 실패 (HTTP 409)", 2, 1, true},
      {"bundle upload refused",
       [&] {
         backend.route("POST", "/send-mode/projects/p1/versions/v1/artifacts", FakeResponse::text(413, "too big"));
       },
       "아티팩트 업로드 실패 (HTTP 413) - too big", 1, 0, false},
      {"model answer without id",
       [&] { backend.route("POST", "/send-mode/projects/p1/models", FakeResponse::json(201, json::object{})); },
       "모델 생성 응답에 id가 없습니다", 0, 0, false},
      {"version answer without id",
       [&] {
         // The id is present but is a number. Only a string is accepted, so this counts as an
         // answer without an id.
         backend.route("POST", "/send-mode/projects/p1/versions",
                       FakeResponse::json(201, json::object{{"id", 3}}));
       },
       "버전 생성 응답에 id가 없습니다", 0, 0, false},
  };
  for (auto& c : cases) {
    const auto id = prepared(cad::CadPlatform::rhino);
    // Comes after the preparation and before arrange(), which replaces one of these routes. The
    // other way round the failure would be overwritten.
    routes();
    c.arrange();
    auto r = publish({{"platform", "rhino"}, {"preparationId", id}});
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(uploads().size(), c.uploads) << c.name;
    EXPECT_EQ(deletes(), c.deletes) << c.name;
    EXPECT_EQ(backend.count("POST", "/send-mode/projects/p1/versions/v1/commit"), c.commit ? 1u : 0u) << c.name;
    // The preparation stays for another try or a cleanup.
    EXPECT_EQ(staged(), (std::vector<std::string>{id + ".bundle.json", id + ".native.3dm"})) << c.name;
    // Empties the staging folder, since the second half of this case expects nothing in it and the
    // next case expects only its own two files.
    invoke("workshare_receive_cleanup", {{"platform", "rhino"}, {"preparationId", id}});

    // An export made by the publish itself is named by an id nobody learns:
    // the failure takes its files along.
    auto sim = plugin(cad::CadPlatform::rhino);
    sim->script_tool("export-selected-mesh", exporting({}));
    // The first half has used up any queued answers and filled the request log, so both are set up
    // again before the same failure is arranged.
    routes();
    c.arrange();
    r = publish({{"platform", "rhino"}});
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(staged(), std::vector<std::string>{}) << c.name;
  }
}

// The files a plug-in wrote are read no further than their bound: a bundle
// past it fails the export, a staged bundle or sidecar grown past it fails
// the publish before anything is sent, and the process never holds much
// more than the bound.
TEST_F(WorkshareReceivePublish, PluginFilesAreReadWithinTheirBound) {
  auto grow = [](const stdfs::path& p) { stdfs::resize_file(p, kLyingBodyBytes); };  // sparse: no disk taken
  // Runs one command and compares the growth of the process's peak memory with one and a half
  // times the bound. The peak is reset first so that earlier tests don't count, and the comparison
  // is skipped where the resident figures can't be relied on.
  auto measured = [](std::uint64_t bound, const std::function<Outcome()>& run) {
    EXPECT_TRUE(reset_peak_rss());
    const std::size_t before = current_rss_bytes();
    auto r = run();
    if (kResidentFiguresHold) {
      EXPECT_LT(peak_rss_bytes() - before, bound * 3 / 2);
    }
    return r;
  };

  auto cad = plugin(cad::CadPlatform::rhino);
  // Only the bundle is oversized. The sidecar is written at its normal size, so it can't be the
  // cause of the failure.
  cad->script_tool("export-selected-mesh", CadToolScript::computed_by([&grow](const json::object& params) {
                     const std::string bundle(params.at("bundleFilePath").as_string());
                     write_text(bundle, kBundle);
                     grow(bundle);
                     write_text(std::string(params.at("nativeSidecarFilePath").as_string()), "NATIVE");
                     return json::object{{"success", true}, {"result", json::object{{"bundleFilePath", bundle}}}};
                   }));
  auto r = measured(kMaxBundleBytes, [&] { return prepare({{"platform", "rhino"}}); });
  EXPECT_EQ(r.error, kBundleTooLarge);
  // Disconnects this plug-in before prepared() connects another for the same platform.
  cad.reset();

  const auto id = prepared(cad::CadPlatform::rhino);
  struct Case {
    std::string file;
    std::string error;
    std::uint64_t bound;
  };
  const std::vector<Case> cases = {
      {id + ".bundle.json", kBundleTooLarge, kMaxBundleBytes},
      {id + ".native.3dm", kSidecarTooLarge, kMaxSidecarBytes},
  };
  for (const auto& c : cases) {
    grow(root() / c.file);
    r = measured(c.bound, [&] { return publish({{"platform", "rhino"}, {"preparationId", id}}); });
    EXPECT_EQ(r.error, c.error) << c.file;
    // The request log was cleared in SetUp, so an empty log covers everything sent since then.
    EXPECT_TRUE(backend.requests().empty()) << c.file << ": nothing was sent";
    // The refused publish kept the preparation, so the file is put back to its normal size. The
    // next case then meets only its own oversized file.
    write_text(root() / c.file, c.file.ends_with(".bundle.json") ? kBundle : "NATIVE");
  }
}

TEST_F(WorkshareReceivePublish, ChecksBeforeAnyRequest) {
  const auto id = prepared(cad::CadPlatform::rhino);
  // Later counts are compared with this one, so a single request from any of the refused calls
  // would show.
  const auto calls_before = backend.requests().size();
  clear_events();
  // The first five cases fail on the arguments alone, before any progress is reported. The last
  // three need the preparation or its bundle, so "preparing" has already gone out. A model id with
  // a space gets the same text as a bad project id, and a coordinate given as text is refused, not
  // converted.
  struct Case {
    json::object args;
    std::string error;
    bool events;  // "preparing" came before the failure
  } cases[] = {
      {{{"platform", "rhino"}, {"modelId", "m 1"}, {"transferId", "t-1"}}, "invalid project id", false},
      {{{"platform", "rhino"}, {"projectId", ""}, {"transferId", "t-1"}}, "invalid project id", false},
      {{{"platform", "rhino"}, {"x", "1"}, {"transferId", "t-1"}}, "좌표 값이 올바르지 않습니다", false},
      {{{"platform", "Rhino"}, {"transferId", "t-1"}}, "unknown platform: Rhino", false},
      {{{"platform", "rhino"}, {"clientId", ""}, {"transferId", "t-1"}}, "invalid client id", false},
      {{{"platform", "rhino"}, {"preparationId", "x"}, {"transferId", "t-1"}}, "invalid preparation id", true},
      {{{"platform", "rhino"}, {"preparationId", id}, {"transferId", "t-1"}, {"semanticObjects", json::object{}}},
       "semanticObjects must be an array", true},
      {{{"platform", "rhino"},
        {"preparationId", id},
        {"transferId", "t-1"},
        {"semanticObjects", json::array{kObject, kObject}}},
       "duplicate semantic object id", true},
  };
  for (auto& c : cases) {
    clear_events();
    auto r = publish(c.args);
    EXPECT_EQ(r.error, c.error) << json::write(c.args);
    EXPECT_EQ(progress(), (c.events ? std::vector<Progress>{{"preparing", 10}} : std::vector<Progress>{}))
        << json::write(c.args);
  }
  EXPECT_EQ(backend.requests().size(), calls_before);

  // A preparation whose sidecar went missing fails before the back end is asked.
  stdfs::remove(root() / (id + ".native.3dm"));
  // Only the sidecar was removed, so the publish gets past the bundle and stops at the missing
  // file. The bundle stays and turns up in the staged lists further down.
  auto r = publish({{"platform", "rhino"}, {"preparationId", id}});
  EXPECT_EQ(r.error.rfind("네이티브 사이드카(native.3dm)가 생성되지 않았습니다", 0), 0u) << r.error;
  EXPECT_EQ(backend.requests().size(), calls_before);

  // Signed out: the export and the attachment still ran; the export's own
  // files went with the failure, the preparation's bundle stays.
  app.run(auth->sign_out_locally());
  auto cad = plugin(cad::CadPlatform::autocad);
  cad->script_tool("export-selected-mesh", exporting({}));
  r = publish({{"platform", "autocad"}, {"semanticObjects", json::array{kObject}}});
  EXPECT_EQ(r.error, "로그인이 필요합니다");
  // One tool call was made, so the sign-in is asked for only after the export has run.
  EXPECT_EQ(cad->messages("cad:execute-tool").size(), 1u);
  EXPECT_EQ(staged(), std::vector<std::string>{id + ".bundle.json"});
  EXPECT_EQ(backend.requests().size(), calls_before);

  // An export that failed halfway leaves nothing either.
  cad->script_tool("export-selected-mesh", exporting({Sidecar::not_written}));
  // This reply carries no availability field, unlike the direct export above that said false, so a
  // sidecar that wasn't written is an error here.
  r = publish({{"platform", "autocad"}});
  EXPECT_EQ(r.error, std::string(transfer::kSidecarMissing));
  EXPECT_EQ(staged(), std::vector<std::string>{id + ".bundle.json"});
}

}  // namespace
}  // namespace vq::test
