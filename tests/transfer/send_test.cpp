/*
 * Drives the workshare_send command from its arguments to its result, with a fake back end serving
 * the downloads and a simulated CAD plug-in answering the tool calls. A send checks its arguments,
 * downloads a native file or a mesh bundle, stages it on disk, has the plug-in import it and, for
 * some strategies, records or deletes object ids. The tests watch it from outside: progress
 * events, tool calls and their parameters, back-end requests, the staging directory and the stored
 * record. The fixture must sign in before a send, and clears the requests that causes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <set>
#include <thread>

#include "auth/auth_fixture.hpp"
#include "cad/cad_fixture.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"
#include "transfer/send.hpp"
#include "transfer/send_targets.hpp"
#include "util/gzip.hpp"
#include "util/log.hpp"
#include "support/bundle_gen.hpp"
#include "support/memory_probe.hpp"
#include "transfer/bundle_split.hpp"
#include "transfer/bundle_text.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::CadToolScript;
using test::FakeResponse;
using Kind = CadToolScript::Kind;
namespace stdfs = std::filesystem;

constexpr const char* kDoc = "C:\\Work\\A.dwg";
constexpr const char* kProgress = "workshare:send-progress";

using test::zeros;

// A bundle that splits into `n` chunks: one heavy mesh per chunk.
std::string bundle_of(std::size_t n) {
  // Mesh i carries the id "m" plus i, which lets a test tell which chunk it is looking at. The
  // weight comes from the values in v, so lowering that number could let two meshes share a chunk
  // and break the expected chunk counts.
  std::string s = R"({"meshes":[)";
  const std::string heavy = zeros(125'000);
  for (std::size_t i = 0; i < n; ++i)
    s += (i ? "," : "") + fmt::format(R"({{"id":"m{}","sourceObjectIds":["s{}"],"v":{}}})", i, i, heavy);
  return s + "]}";
}

using test::answer;

// importedCount is taken from the same vector as the ids, so the reply agrees with itself. Tests
// that need a bad reply write it out by hand.
json::object imported(std::vector<std::string> ids) {
  json::array list;
  for (auto& id : ids) list.emplace_back(json::string(id));
  return json::object{{"success", true},
                      {"result", json::object{{"importedCount", ids.size()}, {"targetIds", std::move(list)}}}};
}

struct Progress {
  std::string phase;
  int percent;
  bool operator==(const Progress&) const = default;
};
// Lets the test library print phase and percent when two lists of steps differ.
std::ostream& operator<<(std::ostream& o, const Progress& p) { return o << p.phase << ' ' << p.percent; }

// Holds the bridge, the database and the signed-in back end for a send, plus readers for what the
// send left behind. Most readers return plain vectors, so a test can compare a whole sequence at
// once and catch extra or missing steps.
class WorkshareSend : public test::AuthFixture {
 protected:
  void SetUp() override {
    // The options must be complete before the bridge is built, since they are passed to its
    // constructor.
    cad::CadBridgeOptions o;
    o.timings = test::cad_test_timings();
    o.timings.tool_second = 1s;
    bridge = std::make_shared<cad::CadBridge>(app.runtime().executor(), "9.9.9", o);
    app.app()->manage(bridge);
    db = test::open_test_db();
    app.app()->manage(db);
    sign_in();
    // Drops the requests made by signing in, so that counts and the last request seen by a test
    // belong to its own sends.
    backend.clear_requests();
  }
  void TearDown() override {
    // The shutdown signal goes first, so that the plug-in links can end. The wait after it reports
    // a failure if they are not idle within five seconds.
    bridge->shutdown_signal->cancel();
    EXPECT_TRUE(test::wait_cad_memory_links_idle(5s));
    std::this_thread::sleep_for(20ms);
  }

  std::unique_ptr<test::SimCadPlugin> plugin(cad::CadPlatform p) {
    // A failed login is reported but does not stop the test here; the plug-in is returned either
    // way.
    auto pl = test::SimCadPlugin::connect_memory(app.app(), bridge, p);
    EXPECT_TRUE(pl->wait_authenticated());
    return pl;
  }
  // The file name is sent in the response header so that a test can show whether the send makes
  // use of it.
  void artifact(const std::string& id, std::string body, std::string name = "bundle.json") {
    backend.route("GET", "/send-mode/artifacts/" + id + "/download",
                  FakeResponse::text(200, std::move(body), "application/octet-stream")
                      .with_header("Content-Disposition", "attachment; filename=\"" + name + "\""));
  }
  std::size_t downloads() const { return backend.count("GET", "/send-mode/artifacts/*/download"); }

  // Values in extra replace the defaults of the same key, so a case can override the platform or
  // the artifact as well as add arguments. Taking a default away needs an erase afterwards.
  json::object args(json::object extra) const {
    json::object a{{"platform", "autocad"}, {"artifactId", "art-1"}, {"transferId", "t-1"}};
    for (auto& kv : extra) a[kv.key()] = kv.value();
    return a;
  }
  Outcome send(json::object extra) { return invoke("workshare_send", args(std::move(extra))); }

  // Events before this point are not looked at any more.
  void clear_events() { mark = app.events().size(); }
  // Reads the events recorded since the last clear_events. The payload is compared as text, so
  // transferId has to come first and phase second, and the id must be the one from args.
  std::vector<Progress> progress() const {
    std::vector<Progress> out;
    auto events = app.events();
    for (std::size_t i = mark; i < events.size(); ++i) {
      auto& e = events[i];
      if (e.event != kProgress) continue;
      auto& o = e.payload.as_object();
      EXPECT_EQ(json::write(e.payload).rfind(R"({"transferId":"t-1","phase":")", 0), 0u) << json::write(e.payload);
      out.push_back({std::string(o.at("phase").as_string()), static_cast<int>(o.at("percent").to_number<int>())});
    }
    return out;
  }
  // The phases without the download's own steps.
  std::vector<Progress> phases() const {
    // How many download steps appear depends on how the body arrives, so tests that want an exact
    // sequence leave them out.
    auto all = progress();
    std::erase_if(all, [](const Progress& p) { return p.phase == "downloading"; });
    return all;
  }
  // The tools called, from the `from`-th call on.
  std::vector<std::string> tools(test::SimCadPlugin& p, std::size_t from = 0) const {
    std::vector<std::string> out;
    auto calls = p.messages("cad:execute-tool");
    for (std::size_t i = from; i < calls.size(); ++i)
      out.emplace_back(calls[i].at("payload").at("toolName").as_string());
    return out;
  }
  // Gives an empty object when the call never happened, so the test fails on the missing parameter
  // instead of reading past the end.
  json::object params(test::SimCadPlugin& p, std::size_t n) const {
    auto m = p.messages("cad:execute-tool");
    if (n >= m.size()) return {};
    return m[n].at("payload").at("parameters").as_object();
  }
  // Lists what is left under the staging root. A root that was never created counts as empty, so
  // an empty result also fits a send that ended before staging.
  std::vector<stdfs::path> staged_dirs() const {
    std::vector<stdfs::path> out;
    auto root = env.appdata() / "@velqor" / "workshare" / "send-mode-bundles";
    if (stdfs::exists(root))
      for (auto& e : stdfs::directory_iterator(root)) out.push_back(e.path());
    return out;
  }
  // Reads under the platform autocad only, so a record stored for another platform looks absent
  // here.
  std::optional<std::string> record(const std::string& key) {
    return app.run(transfer::load_send_targets(*db, "autocad", key));
  }

  test::TempEnv env;
  // Index of the first event that progress still looks at; it moves only forward, because the
  // app's own event list is not cleared.
  std::size_t mark = 0;
  cad::CadBridgePtr bridge;
  std::shared_ptr<StudioDb> db;
};

TEST_F(WorkshareSend, NativeIntoTheSameDwgPlatform) {
  auto cad = plugin(cad::CadPlatform::autocad);
  // The plug-in is asked for its capabilities before the native import. The reply gives integrity
  // version 2, and the import below answers with verified counts.
  cad->script_tool("get-capabilities",
                   answer({{"success", true}, {"result", json::object{{"nativeTransferIntegrityVersion", 2}}}}));
  std::string seen;
  // The file is read inside the handler because the staged copy is gone by the time send returns.
  cad->handle_tool("import-native-sidecar", [&seen](const json::object& parameters) {
    seen = test::read_text(std::string(parameters.at("nativeSidecarFilePath").as_string()));
    return answer({{"success", true},
                   {"result", json::object{{"countVerified", true}, {"expectedCount", 2}, {"importedCount", 2}}}});
  });
  artifact("side-1", "DWG-BYTES", "ignored.dwg");
  // The layer name has a blank on each side, and the parameters checked below must carry it
  // trimmed.
  auto r = send({{"sidecarArtifactId", "side-1"}, {"sourcePlatform", "autocad"}, {"targetLayer", " 레이어 "}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(seen, "DWG-BYTES");
  EXPECT_EQ(tools(*cad), (std::vector<std::string>{"get-capabilities", "import-native-sidecar"}));
  auto p = params(*cad, 1);
  const std::string path(p.at("nativeSidecarFilePath").as_string());
  // The staged name is built from the platform and not taken from the download header, which said
  // ignored.dwg.
  EXPECT_EQ(stdfs::path(path).filename(), "payload.native.autocad.dwg");
  // The path is pasted into the expected JSON unescaped, which works as long as it has no
  // backslash or quote. Comparing the whole text also proves that no further parameter was sent.
  EXPECT_EQ(json::write(json::value(p)), R"({"nativeSidecarFilePath":")" + path + R"(","targetLayer":"레이어"})");
  EXPECT_EQ(phases(), (std::vector<Progress>{{"preparing", 5}, {"importing", 70}, {"complete", 100}}));
  // The sidecar's id is the one fetched, although the arguments also name art-1.
  EXPECT_EQ(backend.requests("GET", "/send-mode/artifacts/*/download").at(0).path,
            "/send-mode/artifacts/side-1/download");
  EXPECT_TRUE(staged_dirs().empty());
}

// Each row fixes the route taken, the number of tool calls and the phases. Rhino gets all chunks
// in one call and so reports a single importing step, while AutoCAD gets one call per chunk and
// reports 60, 71 and 83 before them.
TEST_F(WorkshareSend, RoutesAndModes) {
  struct Case {
    std::string name;
    cad::CadPlatform platform;
    json::object args;
    std::size_t chunks;  // 0: the native file
    std::vector<std::string> tools;
    std::vector<Progress> phases;
    std::string downloaded;
  } cases[] = {
      {"autocad into rhino, no probe and no count",
       cad::CadPlatform::rhino,
       {{"platform", "rhino"}, {"sidecarArtifactId", "side-1"}, {"sourcePlatform", "autocad"}},
       0,
       {"import-native-sidecar"},
       {{"preparing", 5}, {"importing", 70}, {"complete", 100}},
       "side-1"},
      {"a foreign sidecar takes the mesh route",
       cad::CadPlatform::autocad,
       {{"sidecarArtifactId", "side-1"}, {"sourcePlatform", "revit"}},
       1,
       {"import-mesh-bundle"},
       {{"preparing", 5}, {"staging", 58}, {"importing", 70}, {"complete", 100}},
       "art-1"},
      {"three chunks on rhino in one batch",
       cad::CadPlatform::rhino,
       {{"platform", "rhino"}},
       3,
       {"import-mesh-bundle"},
       {{"preparing", 5}, {"staging", 58}, {"importing", 70}, {"complete", 100}},
       "art-1"},
      {"three chunks on autocad one by one",
       cad::CadPlatform::autocad,
       {{"targetDocumentPath", kDoc}},
       3,
       {"import-mesh-bundle", "import-mesh-bundle", "import-mesh-bundle"},
       {{"preparing", 5}, {"staging", 58}, {"importing", 60}, {"importing", 71}, {"importing", 83}, {"complete", 100}},
       "art-1"},
  };
  int serial = 0;
  // Both plug-ins stay connected for all rows, so the platform argument has to pick the right one.
  auto acad = plugin(cad::CadPlatform::autocad);
  auto rhino = plugin(cad::CadPlatform::rhino);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& cad = c.platform == cad::CadPlatform::rhino ? rhino : acad;
    // The plug-ins keep the calls of earlier rows, so the checks below start from this index.
    const std::size_t before = cad->messages("cad:execute-tool").size();
    const std::size_t n = c.chunks;
    const std::string bundle = n ? bundle_of(n) : "NATIVE";
    std::vector<std::string> read;
    std::atomic<int> call{0};
    auto handler = [&](const json::object& parameters) {
      // A single chunk arrives under bundleFilePath and a batch under bundleFilePaths; the handler
      // takes both and collects the unpacked text in call order. The cap for unpacking is 16 MiB
      // per chunk.
      if (auto* one = json::find(parameters, "bundleFilePath")) {
        read.push_back(gzip::gunzip_capped(test::read_text(std::string(one->as_string())), 1 << 24));
      } else if (auto* many = json::find(parameters, "bundleFilePaths")) {
        for (auto& p : many->as_array())
          read.push_back(gzip::gunzip_capped(test::read_text(std::string(p.as_string())), 1 << 24));
      }
      // Each call hands out two new ids, so three calls give six different ones and a lost or
      // repeated id shows in the merged result.
      return answer(imported({"h" + std::to_string(++serial), "h" + std::to_string(++serial)}));
    };
    cad->handle_tool("import-mesh-bundle", handler);
    // The same handler serves the native tool, so a send on the wrong route still gets an answer
    // and fails on the list of tools instead. A native file has neither bundle parameter, so
    // nothing is read for it.
    cad->handle_tool("import-native-sidecar", handler);
    clear_events();
    artifact(c.downloaded, bundle);
    auto r = send(c.args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(tools(*cad, before), c.tools);
    EXPECT_EQ(phases(), c.phases);
    if (n == 3 && c.platform == cad::CadPlatform::rhino) {
      EXPECT_EQ(params(*cad, before).at("bundleFilePaths").as_array().size(), 3u);
    }
    if (n) {
      // Every staged chunk was readable during its import, and together they are the bundle's records.
      ASSERT_EQ(read.size(), n);
      // Chunk i must hold mesh i, which checks the order of the chunks as well as their content.
      for (std::size_t i = 0; i < n; ++i) EXPECT_NE(read[i].find(fmt::format(R"({{"id":"m{}")", i)), std::string::npos);
    }
    // Three separate replies are merged into one result: the chunk count is 3 and the ids of all
    // replies are joined, 3 times 2.
    if (c.tools.size() == 3) {
      auto& result = r.value.at("result").as_object();
      EXPECT_EQ(result.at("chunkCount").to_number<int>(), 3);
      EXPECT_EQ(result.at("targetIds").as_array().size(), 6u);
    }
    EXPECT_EQ(backend.requests().back().path, "/send-mode/artifacts/" + c.downloaded + "/download");
    EXPECT_TRUE(staged_dirs().empty());
  }
}

TEST_F(WorkshareSend, WithoutTransferIdNothingIsEmitted) {
  auto cad = plugin(cad::CadPlatform::autocad);
  cad->script_tool("import-mesh-bundle", answer(imported({"a"})));
  artifact("art-1", bundle_of(1));
  auto a = args({});
  // Removed after args has filled in the defaults, as extra can only replace a value and not drop
  // the key.
  a.erase("transferId");
  auto r = invoke("workshare_send", a);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(progress().empty());
}

// Bad arguments are refused before the first progress event. No plug-in is connected in this test,
// so the expected errors must come before one is needed.
TEST_F(WorkshareSend, ArgumentsAndPreconditions) {
  // Each row changes the defaults just enough to break one rule. Upper case in a platform or
  // strategy is refused, and a transfer id of 129 characters is too long. The path "Work\\A.dwg"
  // fails because replace-previous needs an absolute one.
  struct Case {
    json::object extra;
    std::string error;
  } cases[] = {
      {{{"platform", "AutoCAD"}}, "unknown platform: AutoCAD"},
      {{{"clientId", "a b"}}, "invalid client id"},
      {{{"transferId", std::string(129, 't')}}, "invalid transfer id"},
      {{{"targetDocumentName", "a\tb"}}, "invalid target document name"},
      {{{"artifactId", "../x"}}, "invalid project id"},
      {{{"sidecarArtifactId", ""}}, "invalid project id"},
      {{{"strategy", "Add-Copy"}}, "지원하지 않는 전송 전략: Add-Copy"},
      {{{"strategy", "replace-previous"}, {"targetDocumentPath", "Work\\A.dwg"}},
       "replace-previous는 절대 targetDocumentPath로 고정된 AutoCAD 계열 문서에서만 지원됩니다"},
      {{{"strategy", "replace-previous"}, {"platform", "revit"}, {"targetDocumentPath", kDoc}},
       "replace-previous는 절대 targetDocumentPath로 고정된 AutoCAD 계열 문서에서만 지원됩니다"},
  };
  for (auto& c : cases) {
    clear_events();
    auto r = send(c.extra);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error) << json::write(json::value(c.extra));
    EXPECT_TRUE(progress().empty());
  }
  // The capture starts only now, so the single expected line belongs to this send and not to the
  // refusals in the table.
  log::Capture logged;
  auto r = send({{"strategy", "replace-previous"}});
  EXPECT_EQ(r.error, "replace-previous는 절대 targetDocumentPath로 고정된 AutoCAD 계열 문서에서만 지원됩니다");
  EXPECT_EQ(logged.lines(),
            (std::vector<std::string>{"[workshare] replace-previous skipped: destination document is not stable"}));

  // The same platform without a sidecar: after "preparing", before any download.
  clear_events();
  r = send({{"sourcePlatform", "autocad"}});
  EXPECT_EQ(r.error, "이 버전에는 네이티브 사이드카가 없습니다 — CAD에서 다시 내보내 주세요");
  EXPECT_EQ(progress(), (std::vector<Progress>{{"preparing", 5}}));
  // The missing sidecar is noticed from the arguments alone, so no request for a file is made.
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(WorkshareSend, DownloadPercent) {
  // The expected values fit 10 plus received times 45 over total, cut to a whole number and held
  // at 55: 100 of 1,000 gives 10 + 4 = 14. A missing or zero total gives a flat 30. The 11 for two
  // maximum values fits a product that stops at the largest number instead of wrapping, which
  // leaves a quotient of 1.
  struct Case {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    int percent;
  } cases[] = {{100, 1000, 14}, {1000, 1000, 55}, {2000, 1000, 55}, {0, 1000, 10}, {5, std::nullopt, 30},
               {5, 0, 30},      {UINT64_MAX, UINT64_MAX, 11},        {UINT64_MAX / 2, 7, 55}};
  for (auto& c : cases) EXPECT_EQ(transfer::download_percent(c.received, c.total), c.percent) << c.received;

  auto cad = plugin(cad::CadPlatform::autocad);
  cad->script_tool("import-mesh-bundle", answer(imported({"a"})));
  std::string body = R"({"meshes":[{"id":"m"}]})";
  // Blanks after the closing brace keep the JSON valid while making the body exactly 1,000 bytes,
  // so each piece of 100 is a tenth of it.
  body.resize(1000, ' ');
  FakeResponse pieces = FakeResponse::empty(200);
  for (int i = 0; i < 10; ++i) pieces.chunks.push_back(body.substr(i * 100, 100));
  pieces.chunk_delay = 5ms;
  backend.route("GET", "/send-mode/artifacts/art-1/download", pieces);
  auto r = send({});
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<int> seen;
  for (auto& p : progress())
    if (p.phase == "downloading") seen.push_back(p.percent);
  // Pieces may reach the client together, so only their order and bounds are fixed: each event a step of the
  // ten-piece table above, rising, ending at the whole body.
  const std::vector<int> steps{14, 19, 23, 28, 32, 37, 41, 46, 50, 55};
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 55);
  // Sorted with no equal neighbours means strictly rising, so a percent that has not changed must
  // not be sent again.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) && std::adjacent_find(seen.begin(), seen.end()) == seen.end())
      << ::testing::PrintToString(seen);
  for (int p : seen) EXPECT_NE(std::find(steps.begin(), steps.end(), p), steps.end()) << p;
}

TEST_F(WorkshareSend, DownloadWithoutLengthOrBody) {
  auto cad = plugin(cad::CadPlatform::autocad);
  cad->script_tool("import-mesh-bundle", answer(imported({"a"})));
  auto downloading = [this] {
    std::vector<int> out;
    for (auto& p : progress())
      if (p.phase == "downloading") out.push_back(p.percent);
    return out;
  };
  // The body is streamed without a length, so no share can be worked out and the percent is the
  // fixed 30. Two pieces are sent, but the value may be reported only once.
  backend.route("GET", "/send-mode/artifacts/art-1/download", FakeResponse::sse([](test::StreamWriter& w) {
                  w.send(R"({"meshes":[)");
                  w.send("]}");
                }));
  ASSERT_TRUE(send({}).ok);
  EXPECT_EQ(downloading(), (std::vector<int>{30}));

  clear_events();
  // An empty body brings no downloading event at all, and the send then fails when the bundle is
  // parsed.
  artifact("art-1", "");
  EXPECT_EQ(send({}).error, "분할 번들 파싱 실패: incomplete JSON");
  EXPECT_TRUE(downloading().empty());
}

TEST_F(WorkshareSend, MeshBodyOverTheSplitLimit) {
  auto cad = plugin(cad::CadPlatform::autocad);
  backend.route("GET", "/send-mode/artifacts/art-1/download", FakeResponse::sse([](test::StreamWriter& w) {
                  const std::string piece(1 << 20, ' ');
                  // Sends up to 257 MiB of blanks. The loop ends early when a send fails, which
                  // happens once the client has stopped reading.
                  for (int i = 0; i < 257; ++i)
                    if (!w.send(piece)) return;
                }));
  EXPECT_EQ(send({}).error, "메시 번들이 전체 압축 입력 한도를 초과합니다");
  EXPECT_TRUE(tools(*cad).empty());
  EXPECT_TRUE(staged_dirs().empty());
}

// Each route's download stops at the bound of what it fetches (a native file,
// a mesh bundle) however the back end lies: a length it never sends, a body
// cut short of it, a body without end. Nothing is staged or imported, and
// the process never holds much more than the bound.
TEST_F(WorkshareSend, DownloadsStopAtTheirBound) {
  auto cad = plugin(cad::CadPlatform::autocad);
  cad->script_tool("get-capabilities",
                   answer({{"success", true}, {"result", json::object{{"nativeTransferIntegrityVersion", 2}}}}));
  // Bytes already written by the server can still wait in socket buffers when the client stops, so
  // the count of sent bytes may pass the bound by this much.
  const std::uint64_t kSlack = test::socket_buffer_slack();
  const json::object native{{"sidecarArtifactId", "side-1"}, {"sourcePlatform", "autocad"}};
  struct Case {
    std::string name;
    FakeResponse answer;
    bool native;
  };
  // Three ways of lying about the length, tried on both routes, make six cases. The cut one
  // declares 300 MiB.
  std::vector<Case> cases;
  for (const bool is_native : {true, false}) {
    const std::string route = is_native ? "native, " : "mesh, ";
    cases.push_back({route + "a length never sent", FakeResponse::declares(), is_native});
    cases.push_back({route + "cut short of its length", FakeResponse::cut(std::uint64_t{300} << 20), is_native});
    cases.push_back({route + "no length, no end", FakeResponse::endless(), is_native});
  }
  for (const auto& c : cases) {
    const std::uint64_t bound = c.native ? kMaxSidecarBytes : kMaxBundleBytes;
    // The counter is raised while the server is sending and read here, so it is atomic, and shared
    // ownership keeps it alive as long as the route still holds it.
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto body = c.answer;
    backend.route("GET", "/send-mode/artifacts/*/download", body.counted(sent));
    const std::size_t calls = cad->messages("cad:execute-tool").size();
    // The peak is reset before the starting size is read, so that the growth below covers this
    // send and not an earlier, larger one.
    ASSERT_TRUE(test::reset_peak_rss());
    const std::size_t before = test::current_rss_bytes();
    auto r = send(c.native ? native : json::object{});
    const std::size_t grew = test::peak_rss_bytes() - before;
    EXPECT_EQ(r.error, c.native ? std::string(kSidecarTooLarge) : std::string(transfer::kSplitInputTooLarge)) << c.name;
    EXPECT_LT(sent->load(), bound + kSlack) << c.name << ": the rest was never read";
    // Memory figures are compared only in builds where they mean something; the check on bytes
    // sent applies everywhere.
    if (test::kResidentFiguresHold) {
      EXPECT_LT(grew, bound * 3 / 2) << c.name;
    }
    // The native route may ask for capabilities before it downloads, so that one call is allowed
    // and any import fails the test.
    for (const auto& tool : tools(*cad, calls)) EXPECT_EQ(tool, "get-capabilities") << c.name << ": nothing imported";
    EXPECT_TRUE(staged_dirs().empty()) << c.name;
  }
}

TEST_F(WorkshareSend, EveryEndingRemovesTheStagingDirectory) {
  // One script is used up per import call. "failed reply" expects an empty error text, because the
  // plug-in's own text is passed on even when empty, so the error alone does not tell failure from
  // success.
  struct Case {
    std::string name;
    std::size_t chunks;
    std::vector<CadToolScript> scripts;
    std::string error;
  } cases[] = {
      {"success", 1, {answer(imported({"a"}))}, ""},
      {"bridge error", 1, {CadToolScript::of(Kind::error).with_error("plug-in crashed")}, "plug-in crashed"},
      {"failed reply", 1, {answer({{"success", false}, {"error", ""}})}, ""},
      {"success as text", 1, {answer({{"success", "true"}})}, "CAD로 가져오기에 실패했습니다"},
      {"chunk 2 of 3 fails",
       3,
       {answer(imported({"A1", "A2"})), answer({{"success", false}, {"error", "disk"}})},
       "분할 번들 2/3 가져오기 실패: disk; 앞선 성공 청크의 객체 2개는 정확한 ID로 정리 검증을 완료했습니다"},
  };
  auto cad = plugin(cad::CadPlatform::autocad);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = cad->messages("cad:execute-tool").size();
    // In the last row the first chunk succeeds and the second fails, so the third is never sent
    // and the two objects already imported have to be deleted.
    cad->script_tool_calls("import-mesh-bundle", c.scripts);
    cad->script_tool("delete-objects",
                     answer({{"success", true},
                             {"result", json::object{{"deletedIds", json::array{"a1", "a2"}}, {"deleted", 2}}}}));
    artifact("art-1", bundle_of(c.chunks));
    auto r = send({{"targetDocumentPath", kDoc}});
    // Success is told by the name of the row, since "failed reply" has an empty error as well.
    if (c.name == "success") {
      EXPECT_TRUE(r.ok) << r.error;
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
    }
    if (c.chunks == 3) {
      EXPECT_EQ(tools(*cad, before),
                (std::vector<std::string>{"import-mesh-bundle", "import-mesh-bundle", "delete-objects"}));
      // The import answered A1 and A2, but the clean-up asks for a1 and a2: the ids are put in
      // lower case before they are used to delete.
      EXPECT_EQ(json::write(json::value(params(*cad, before + 2))),
                R"({"ids":["a1","a2"],"targetDocumentPath":"C:\\Work\\A.dwg"})");
    }
    EXPECT_TRUE(staged_dirs().empty());
  }
}

TEST_F(WorkshareSend, OutcomeUnknownStillRemovesTheStagingDirectory) {
  auto cad = plugin(cad::CadPlatform::autocad);
  // The plug-in drops the connection instead of answering, so the send cannot know whether the
  // objects were created. It has to say so with its own prefix, and must still remove the staged
  // files.
  cad->script_tool("import-mesh-bundle", CadToolScript::of(Kind::disconnect));
  artifact("art-1", bundle_of(1));
  auto r = send({});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("OUTCOME_UNKNOWN: ", 0), 0u) << r.error;
  EXPECT_TRUE(staged_dirs().empty());
}

TEST_F(WorkshareSend, ViewerImportOfALargeBundleIntoAutoCadGoesChunkByChunk) {
  // What the version viewer's "CAD로 가져오기" sends for a bundle of more than
  // 32 MiB: one mesh per chunk (each mesh holds about half a chunk's values),
  // imported one at a time into the named document; the failed second chunk
  // ends the import and the first chunk's objects are deleted by their ids.
  std::string bundle = R"({"meshes":[)";
  // The padding alone gives 52 times 400,000, or 20,800,000 bytes. The values in v have to supply
  // the rest of the 33,554,432 that the assertion below asks for.
  const std::string pad(400'000, 'x');
  const std::string heavy = zeros(125'000);
  for (int i = 0; i < 52; ++i)
    bundle += (i ? "," : "") + fmt::format(R"({{"id":"m{}","sourceObjectIds":["s{}"],"note":"{}","v":{}}})", i, i, pad, heavy);
  bundle += "]}";
  ASSERT_GE(bundle.size(), std::size_t(32) << 20);
  artifact("art-1", bundle);

  auto cad = plugin(cad::CadPlatform::autocad);
  std::vector<std::string> imported_files;
  cad->handle_tool("import-mesh-bundle", [&](const json::object& parameters) {
    // Even with 52 chunks the batch parameter must not appear, as AutoCAD takes one file per call.
    EXPECT_FALSE(parameters.contains("bundleFilePaths"));
    imported_files.emplace_back(parameters.at("bundleFilePath").as_string());
    // Only the first call succeeds. Every later one would fail, so a send that carried on after
    // the error would show as more than two files.
    if (imported_files.size() == 1) return answer(imported({"A1", "A2"}));
    return answer({{"success", false}, {"error", "disk"}});
  });
  cad->script_tool("delete-objects",
                   answer({{"success", true},
                           {"result", json::object{{"deletedIds", json::array{"a1", "a2"}}, {"deleted", 2}}}}));
  // The client id given by the login is passed on, so the send is aimed at this one plug-in and
  // not just at the platform.
  const auto client = cad->wait_authenticated();
  ASSERT_TRUE(client);
  auto r = invoke("workshare_send", {{"platform", "autocad"},
                                     {"clientId", *client},
                                     {"transferId", "t-1"},
                                     {"targetDocumentName", "A.dwg"},
                                     {"targetDocumentPath", kDoc},
                                     {"artifactId", "art-1"},
                                     {"strategy", "add-copy"}});
  ASSERT_FALSE(r.ok);
  // The 52 in the message proves that the bundle was split into one chunk per mesh before the
  // import stopped at the second.
  EXPECT_EQ(r.error, "분할 번들 2/52 가져오기 실패: disk; 앞선 성공 청크의 객체 2개는 정확한 ID로 정리 검증을 완료했습니다");
  EXPECT_EQ(tools(*cad), (std::vector<std::string>{"import-mesh-bundle", "import-mesh-bundle", "delete-objects"}));
  EXPECT_EQ(imported_files.size(), 2u);
  // The delete call names the same document as the import did, by name and by path, so it cannot
  // fall on another open drawing.
  EXPECT_EQ(json::write(json::value(params(*cad, 2))),
            R"({"ids":["a1","a2"],"targetDocumentName":"A.dwg","targetDocumentPath":"C:\\Work\\A.dwg"})");
  EXPECT_TRUE(staged_dirs().empty());
}

class ReplacePrevious : public WorkshareSend {
 protected:
  // The record's key is itself JSON text: the artifact id, the word path and the document path in
  // lower case. The doubled backslashes are JSON escapes, as the literal is raw.
  std::string key() const { return R"(["art-1","path","c:\\work\\a.dwg"])"; }
  Outcome send_as(const std::string& strategy) {
    return send({{"strategy", strategy}, {"targetDocumentPath", kDoc}});
  }
};

TEST_F(ReplacePrevious, RecordsThenDeletesExactlyThePreviousObjects) {
  auto cad = plugin(cad::CadPlatform::autocad);
  artifact("art-1", bundle_of(1));
  // The first send gets two objects and the second gets one, so the old and the new ids cannot be
  // mistaken for each other.
  cad->script_tool_calls("import-mesh-bundle", {answer(imported({"A1", "A2"})), answer(imported({"B1"}))});
  cad->script_tool("delete-objects",
                   answer({{"success", true},
                           {"result", json::object{{"deletedIds", json::array{"a1", "a2"}}, {"deleted", 2}}}}));
  ASSERT_TRUE(send_as("add-copy").ok);
  // A plain add-copy also leaves a record, exactly as the plug-in gave the ids. The replace that
  // follows depends on it.
  EXPECT_EQ(record(key()), R"(["A1","A2"])");
  auto r = send_as("replace-previous");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(tools(*cad), (std::vector<std::string>{"import-mesh-bundle", "import-mesh-bundle", "delete-objects"}));
  // The ids go out in the case they were recorded in, and the reply in lower case is still
  // accepted as the same objects.
  EXPECT_EQ(json::write(json::value(params(*cad, 2))), R"({"ids":["A1","A2"],"targetDocumentPath":"C:\\Work\\A.dwg"})");
  // After a replace the record holds only the new object, now in lower case.
  EXPECT_EQ(record(key()), R"(["b1"])");
}

TEST_F(ReplacePrevious, DamagedRecordRefusesBeforeTheDownload) {
  // An object where a list of ids belongs. The send must refuse it before it downloads anything,
  // because it could not tell which old objects to delete afterwards.
  app.run(transfer::store_send_targets(*db, "autocad", key(), "{}", "2025-01-01T00:00:00.000Z"));
  auto r = send_as("replace-previous");
  EXPECT_EQ(r.error, "이전 전송 대상 객체 ID 기록이 손상되었습니다: invalid type: map, expected a sequence");
  EXPECT_EQ(downloads(), 0u);
  EXPECT_TRUE(progress().empty());
}

TEST_F(ReplacePrevious, FailingStoreGivesTheDatabaseText) {
  auto cad = plugin(cad::CadPlatform::autocad);
  artifact("art-1", bundle_of(1));
  cad->script_tool("import-mesh-bundle", answer(imported({"A1"})));
  // The table goes away only after set-up, so the import still runs and the failure comes when the
  // new ids are stored.
  db->with_lock([](Connection& c) { c.exec("DROP TABLE workshare_send_targets"); });
  auto r = send_as("add-copy");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "no such table: workshare_send_targets");
  EXPECT_EQ(tools(*cad), (std::vector<std::string>{"import-mesh-bundle"}));
  // The last phase stays at importing, since "complete" may be sent only after the record is
  // written.
  EXPECT_EQ(phases().back(), (Progress{"importing", 70}));
}

// Two replace-previous sends to one document at once: the second waits, so
// it deletes the first one's objects and the record ends with its own.
TEST_F(ReplacePrevious, ConcurrentSendsToOneDocumentTakeTurns) {
  auto cad = plugin(cad::CadPlatform::autocad);
  artifact("art-1", bundle_of(1));
  // Gives the first send an old object to delete, so both sends follow the same path.
  app.run(transfer::store_send_targets(*db, "autocad", key(), R"(["p0"])", "2025-01-01T00:00:00.000Z"));
  // Guards the set and the counter, which the plug-in's handlers may reach from another thread
  // than the test's.
  std::mutex m;
  std::set<std::string> alive{"p0"};
  int serial = 0;
  cad->handle_tool("import-mesh-bundle", [&](const json::object&) {
    std::lock_guard l(m);
    auto id = "n" + std::to_string(++serial);
    alive.insert(id);
    auto s = answer(imported({id}));
    // The slow reply keeps the first send busy long enough for the second to arrive while it is
    // still running.
    s.delay = 200ms;
    return s;
  });
  cad->handle_tool("delete-objects", [&](const json::object& parameters) {
    std::lock_guard l(m);
    json::array deleted;
    for (auto& id : parameters.at("ids").as_array()) {
      // Deleting an object that is already gone fails the call. Two sends that both read p0 from
      // the record would both try to delete it, and one of them would then fail.
      if (alive.erase(std::string(id.as_string())) == 0) return answer({{"success", false}, {"error", "not found"}});
      deleted.push_back(id);
    }
    return answer({{"success", true}, {"result", json::object{{"deletedIds", deleted}, {"deleted", deleted.size()}}}});
  });
  std::vector<std::thread> senders;
  // Sized before the threads start, so each one writes to its own element and the vector never
  // moves.
  std::vector<Outcome> outcomes(2);
  for (int i = 0; i < 2; ++i) senders.emplace_back([&, i] { outcomes[i] = send_as("replace-previous"); });
  for (auto& t : senders) t.join();
  for (auto& o : outcomes) EXPECT_TRUE(o.ok) << o.error;
  // In turn, the first send imports n1 and deletes p0, then the second imports n2 and deletes n1.
  // Only n2 is left, whichever thread went first.
  EXPECT_EQ(alive, (std::set<std::string>{"n2"}));
  EXPECT_EQ(record(key()), R"(["n2"])");
}

}  // namespace
}  // namespace vq
