/*
 * Drives the workshare_file_drop command against a fake HTTP backend and simulated CAD plug-ins,
 * checking its requests, its answer and its leftovers on disk. The fixture signs in, registers
 * replies for a successful drop and empties the request log. A test then adjusts routes or
 * connects a plug-in, calls drop(), and reads the recorded requests back through calls(),
 * metadata() and uploads(). A full run asks for the quota, creates a model and a draft version,
 * uploads the native file and then the preview, and commits. Routes and the log outlive a single
 * drop, so tests clear the log before reading requests by index.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "auth/auth_fixture.hpp"
#include "cad/cad_fixture.hpp"
#include "support/multipart.hpp"
#include "support/temp_env.hpp"
#include "transfer/file_drop.hpp"
#include "util/crypto.hpp"
#include "util/gzip.hpp"
#include "util/log.hpp"

namespace vq::transfer {
namespace {

using namespace std::chrono_literals;
using test::CadToolScript;
using test::FakeResponse;
using Kind = CadToolScript::Kind;
using cad::CadPlatform;
namespace stdfs = std::filesystem;

// Prefix of the backend routes. The "p1" in it has to match the projectId that args() fills in, or
// the registered replies would not be reached.
constexpr const char* kProject = "/send-mode/projects/p1";
// Both the bytes the simulated plug-in exports and the bytes expected in the preview upload, so an
// equal body shows that the bundle travelled unaltered.
const std::string kBundle = R"({"schemaVersion":"3.1","meshes":[]})";

// "name (file name, content type)" for a file part, "name=value" for the others.
std::vector<std::string> layout(const test::RecordedRequest& r) {
  std::vector<std::string> out;
  for (auto& p : test::read_multipart(r))
    out.push_back(p.filename ? p.name + " (" + *p.filename + ", " + p.content_type.value_or("") + ")"
                             : p.name + "=" + p.body);
  return out;
}

using test::answer;

// Holds one bridge that the command, the simulated plug-ins and list_cad_clients share. No plug-in
// is connected by default, so a test that calls neither converter() nor connect_memory() gets a
// drop without a preview.
class FileDropCommand : public test::AuthFixture {
 protected:
  test::TempEnv env;
  cad::CadBridgePtr bridge;

  // Registers the replies for a drop in which each step succeeds. Tests override a step by
  // registering the same method and path again, relying on the later route to take the place of
  // the earlier one.
  void SetUp() override {
    cad::CadBridgeOptions o;
    o.timings = test::cad_test_timings();
    o.timings.tool_second = 1s;
    bridge = std::make_shared<cad::CadBridge>(app.runtime().executor(), "9.9.9", o);
    app.app()->manage(bridge);
    sign_in();
    // Far above the largest file used here (5 MiB), so the quota matters just to the tests that
    // replace this reply.
    quota(json::object{{"remainingBytes", 1'000'000'000}});
    backend.route("POST", std::string(kProject) + "/models", FakeResponse::json(201, json::object{{"id", "m-new"}}));
    backend.route("POST", std::string(kProject) + "/versions", FakeResponse::json(201, json::object{{"id", "v1"}}));
    artifacts(201, 201);
    // The extra field "n" means nothing to the flow. It lets a test see that the commit's answer
    // comes back whole, including a fractional number.
    backend.route("POST", std::string(kProject) + "/versions/v1/commit",
                  FakeResponse::json(200, json::object{{"id", "v1"}, {"status", "committed"}, {"n", 1.5}}));
    backend.route("DELETE", std::string(kProject) + "/versions/v1", FakeResponse::empty(204));
    // Has to come last: the requests made while signing in would otherwise appear in calls() ahead
    // of the drop's own.
    backend.clear_requests();
  }
  // Plug-ins held in a test body are already destroyed when this runs. The bridge is told to shut
  // down before the wait, and links still busy after five seconds fail the test.
  void TearDown() override {
    bridge->shutdown_signal->cancel();
    EXPECT_TRUE(test::wait_cad_memory_links_idle(5s));
    std::this_thread::sleep_for(20ms);
  }

  void quota(json::object reply) {
    backend.route("GET", std::string(kProject) + "/storage-quota", FakeResponse::json(200, std::move(reply)));
  }
  // The native file's and the preview's uploads answered with these statuses.
  void artifacts(unsigned native, unsigned preview) {
    // Both uploads go to one path, so the reply has to be chosen from the body. The raw multipart
    // text is searched for the kind value, which means that the file content used in a test must
    // not contain "native_sidecar" itself.
    backend.route("POST", std::string(kProject) + "/versions/v1/artifacts",
                  [native, preview](const test::RecordedRequest& r) {
                    const bool is_native = r.body.find("native_sidecar") != std::string::npos;
                    const unsigned status = is_native ? native : preview;
                    // The text body matters: the command appends it to its upload error, as in
                    // "(HTTP 413) - too big".
                    if (status >= 300) return FakeResponse::text(status, "too big");
                    return FakeResponse::json(status, json::object{{"id", is_native ? "a-native" : "a-mesh"}});
                  });
  }
  // A plug-in that converts whatever it is given into kBundle.
  std::unique_ptr<test::SimCadPlugin> converter(CadPlatform p) {
    auto pl = test::SimCadPlugin::connect_memory(app.app(), bridge, p);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can be used only in functions
    // that return void.
    EXPECT_TRUE(pl->wait_authenticated());
    pl->script_tool("import-native-sidecar",
                    answer({{"success", true}, {"result", json::object{{"objectIds", json::array{"o1"}}}}}));
    // The bundle is handed over through a file, not in the reply: the command names the path in
    // bundleFilePath, and this handler must have written there before it answers success.
    pl->handle_tool("export-selected-mesh", [](const json::object& params) {
      test::write_text(std::string(params.at("bundleFilePath").as_string()), kBundle);
      return answer({{"success", true}});
    });
    pl->script_tool("select-objects", answer({{"success", true}}));
    pl->script_tool("delete-objects", answer({{"success", true}}));
    return pl;
  }

  // Polls because the bridge notices a dropped link some time after the plug-in object is gone.
  // With 500 rounds of 10 ms it gives up after roughly five seconds. The platform's entry is
  // expected to stay in the client list with connected set to false; at() throws if it is absent.
  bool wait_disconnected(CadPlatform p) {
    const auto name = std::string(cad::cad_platform_name(p));
    for (int i = 0; i < 500; ++i) {
      if (!app.run(cad::list_cad_clients(bridge)).at(name).at("connected").as_bool()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  json::object args(std::string file_name, std::string content, json::object extra = {}) const {
    json::object a{{"projectId", "p1"}, {"fileName", std::move(file_name)}, {"dataBase64", base64::encode(content)}};
    // Assignment by key overwrites as well as adds, so a case can replace a default: passing
    // {"projectId", "p 1"} leaves one projectId, the invalid one.
    for (auto& kv : extra) a[kv.key()] = kv.value();
    return a;
  }
  Outcome drop(json::object a) { return invoke("workshare_file_drop", std::move(a)); }

  // Keeps the order of arrival, so comparing the whole list checks the sequence of steps and also
  // that no further request was made.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& r : backend.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Reads the first version request in the log and throws if there is none. After several drops
  // without clear_requests() it would still show the oldest.
  json::value version_body() const { return backend.requests("POST", "/send-mode/projects/p1/versions").at(0).json(); }
  json::object metadata() const { return version_body().at("metadata").as_object(); }
  // In order of arrival: index 0 is the native file and index 1, if present, the preview.
  std::vector<test::RecordedRequest> uploads() const {
    return backend.requests("POST", "/send-mode/projects/p1/versions/v1/artifacts");
  }
  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    auto root = env.appdata() / "@velqor" / "workshare" / "send-mode-bundles";
    // The directory may not have been created when no drop needed a bundle, and iterating a
    // missing directory throws. Missing therefore counts as empty.
    if (stdfs::exists(root))
      for (auto& e : stdfs::directory_iterator(root)) out.push_back(e.path().filename().string());
    return out;
  }
};

// The two identical artifact entries are the native file and the preview. A drop without a preview
// is one entry shorter.
const std::vector<std::string> kFullRun = {
    "GET /send-mode/projects/p1/storage-quota",      "POST /send-mode/projects/p1/models",
    "POST /send-mode/projects/p1/versions",          "POST /send-mode/projects/p1/versions/v1/artifacts",
    "POST /send-mode/projects/p1/versions/v1/artifacts", "POST /send-mode/projects/p1/versions/v1/commit"};

TEST_F(FileDropCommand, PublishesTheFileWithItsPreview) {
  auto autocad = converter(CadPlatform::autocad);
  // One input for several rules: a name with non-ASCII letters and a space, an id with spaces
  // around it, and coordinates exactly halfway between whole numbers.
  auto r = drop(args("평면도 2층.dwg", "DWG-BYTES", {{"clientDropId", " drop_1 "}, {"x", 12.5}, {"y", -3.5}}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::write(r.value), R"({"id":"v1","status":"committed","n":1.5})");  // the commit's answer unchanged
  EXPECT_EQ(calls(), kFullRun);

  EXPECT_EQ(json::write(backend.requests("POST", "/send-mode/projects/p1/models").at(0).json()),
            R"({"name":"평면도 2층","sourcePlatform":"autocad"})");
  // The command makes up this id on each run, so it is checked for its form and then spliced into
  // the expected text below.
  const auto node = std::string(metadata().at("localNodeId").as_string());
  EXPECT_TRUE(crypto::uuid_hex_digits(node)) << node;
  // Comparing the written JSON fixes the key order and number format too. Halves round away from
  // zero: 12.5 becomes 13.0 and -3.5 becomes -4.0. The title keeps the original letters without
  // the extension.
  EXPECT_EQ(json::write(version_body()),
            R"({"modelId":"m-new","title":"평면도 2층","sourcePlatform":"autocad","draft":true,"metadata":{"localNodeId":")" +
                node +
                R"(","nodeKind":"received","fileDrop":true,"meshPreviewAvailable":true,"previewStatus":"ready","position":{"x":13.0,"y":-4.0},"clientDropId":"drop_1"},"transform":{"sourcePlatform":"autocad","targetPlatform":"autocad","transformType":"autocad_file_drop","transport":"mesh_bundle","nativeAttempted":true,"nativeSucceeded":true,"status":"succeeded"}})");

  ASSERT_EQ(uploads().size(), 2u);
  // Unlike the title, the upload name is reduced to ASCII, with a run of replaced characters
  // giving one underscore: the three letters and the space before the 2 become "_", the letter
  // after it another, hence "_2_.dwg".
  EXPECT_EQ(layout(uploads()[0]),
            (std::vector<std::string>{"file (_2_.dwg, application/octet-stream)", "kind=native_sidecar",
                                      "platform=autocad", "fileName=_2_.dwg"}));
  EXPECT_EQ(test::read_multipart(uploads()[0]).at(0).body, "DWG-BYTES");
  EXPECT_EQ(layout(uploads()[1]),
            (std::vector<std::string>{"file (bundle.json, application/json)", "kind=mesh_bundle", "platform=autocad",
                                      "fileName=bundle.json"}));
  EXPECT_EQ(test::read_multipart(uploads()[1]).at(0).body, kBundle);
  for (auto& req : backend.requests()) EXPECT_EQ(req.header("authorization"), "Bearer acc-1") << req.path;
  // The exported bundle is temporary and must be gone once the drop has finished.
  EXPECT_TRUE(staged().empty());
}

// The platform follows from the extension, not from the connected program: a .Dxf converted by
// ZWCAD is still "autocad". A preview that cannot be made does not fail the drop; it shows in
// previewStatus, and the transform block and second upload are left out.
TEST_F(FileDropCommand, FormatsAndPreviewStatus) {
  struct Case {
    const char* file_name;
    std::optional<CadPlatform> connected;
    const char* platform;
    const char* status;
  };
  // The last two rows differ in cause: for .rvt a plug-in is connected but the format has no
  // preview, while for .3dm the format could be converted but no program is there to do it.
  const Case cases[] = {
      {"site.Dxf", CadPlatform::zwcad, "autocad", "ready"},
      {"house.skp", CadPlatform::sketchup, "sketchup", "ready"},
      {"tower.rvt", CadPlatform::revit, "revit", "unsupported_format"},
      {"model.3dm", std::nullopt, "rhino", "cad_not_connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    backend.clear_requests();
    std::unique_ptr<test::SimCadPlugin> plugin;
    if (c.connected) plugin = converter(*c.connected);
    auto r = drop(args(c.file_name, "CONTENT", {{"modelId", "m-7"}}));
    ASSERT_TRUE(r.ok) << r.error;
    const bool ready = std::string_view(c.status) == "ready";
    EXPECT_EQ(backend.count("POST", "/send-mode/projects/p1/models"), 0u);  // the model given is used
    auto body = version_body().as_object();
    EXPECT_EQ(body.at("modelId"), "m-7");
    EXPECT_EQ(body.at("sourcePlatform"), c.platform);
    EXPECT_EQ(body.at("metadata").at("previewStatus"), c.status);
    EXPECT_EQ(body.at("metadata").at("meshPreviewAvailable"), ready);
    EXPECT_EQ(body.at("metadata").at("position"), (json::object{{"x", 40.0}, {"y", 40.0}}));
    EXPECT_FALSE(body.at("metadata").as_object().contains("clientDropId"));
    EXPECT_EQ(body.contains("transform"), ready);
    if (ready) {
      EXPECT_EQ(json::view(body.at("transform").at("transformType").as_string()), std::string(c.platform) + "_file_drop");
    }
    EXPECT_EQ(uploads().size(), ready ? 2u : 1u);
    // Index 2 is the platform field, after the file and kind parts.
    for (auto& u : uploads()) EXPECT_EQ(test::read_multipart(u).at(2).body, c.platform);
    if (plugin) {
      // Shows that the unsupported format is turned down before the plug-in is asked to do
      // anything, not after a failed conversion.
      const bool contacted = !plugin->messages("cad:execute-tool").empty();
      EXPECT_EQ(contacted, ready);
      // The next case must not find this client still connected; the .3dm case in particular
      // depends on an empty bridge.
      plugin.reset();
      ASSERT_TRUE(wait_disconnected(*c.connected));
    }
  }
}

// An unusable clientDropId or coordinate is no error: the id is left out of the metadata and the
// coordinate falls back to 40, x and y independently. The id is trimmed first, then has to fit a
// limit of 128 characters.
TEST_F(FileDropCommand, ClientDropIdAndPosition) {
  struct Case {
    json::object extra;
    std::optional<std::string> client_drop_id;
    const char* position;
  };
  // Rounding is again half away from zero: -0.5 gives -1.0, while 0.49 gives 0.0. An inner space
  // or Korean letters disqualify an id, 129 characters are one too many, and an integer 7 is
  // accepted and written as 7.0.
  const Case cases[] = {
      {{{"clientDropId", "  a-B_9  "}, {"x", -0.5}, {"y", 0.49}}, "a-B_9", R"({"x":-1.0,"y":0.0})"},
      {{{"clientDropId", "a b"}, {"x", 2.5}}, std::nullopt, R"({"x":3.0,"y":40.0})"},
      {{{"clientDropId", std::string(129, 'c')}, {"y", 7}}, std::nullopt, R"({"x":40.0,"y":7.0})"},
      {{{"clientDropId", std::string(128, 'c')}}, std::string(128, 'c'), R"({"x":40.0,"y":40.0})"},
      {{{"clientDropId", "드롭"}, {"x", nullptr}}, std::nullopt, R"({"x":40.0,"y":40.0})"},
      {{{"clientDropId", ""}}, std::nullopt, R"({"x":40.0,"y":40.0})"},
  };
  for (const auto& c : cases) {
    backend.clear_requests();
    // A .rvt has no preview, so these cases need no plug-in.
    auto r = drop(args("a.rvt", "R", c.extra));
    ASSERT_TRUE(r.ok) << r.error;
    auto m = metadata();
    EXPECT_EQ(json::write(m.at("position")), c.position) << json::write(c.extra);
    if (c.client_drop_id) {
      EXPECT_EQ(json::view(m.at("clientDropId").as_string()), *c.client_drop_id);
    } else {
      EXPECT_FALSE(m.contains("clientDropId")) << json::write(c.extra);
    }
  }
}

TEST_F(FileDropCommand, StorageQuota) {
  // A drop is refused only when the reply holds a readable whole number below the file size.
  // Negative, fractional or null values, and text that is not purely an unsigned number with an
  // optional plus sign, count as unknown and let the drop through. So "+12a" is accepted although
  // 12 would be too little, and "18446744073709551616" is 2^64, one more than 64 bits can hold.
  struct Case {
    json::value remaining;
    bool accepted;
  };
  // The drop is 1,024 bytes.
  const Case cases[] = {
      {1024, true},       {1023, false},    {"1024", true},   {"+1024", true},  {"1023", false},
      {-1, true},         {1.5, true},      {nullptr, true},  {"+12a", true},   {" 1", true},
      {"-5", true},       {"18446744073709551616", true},     {"", true},       {json::array{0}, true},
  };
  // The decoded size is what counts: these 1,024 bytes take 1,368 characters in base64, yet a
  // remaining 1,024 is enough.
  const std::string content(1024, 'x');
  for (const auto& c : cases) {
    backend.clear_requests();
    quota(json::object{{"remainingBytes", c.remaining}});
    auto r = drop(args("a.rvt", content));
    EXPECT_EQ(r.ok, c.accepted) << json::write(c.remaining) << " " << r.error;
    if (!c.accepted) {
      EXPECT_EQ(r.error, "프로젝트 저장 용량이 부족합니다: 필요 1024 bytes, 남은 용량 1023 bytes");
      // The refusal comes before anything is created, so there is no model or draft to withdraw.
      EXPECT_EQ(calls(), std::vector<std::string>{"GET /send-mode/projects/p1/storage-quota"});
    }
  }
  backend.clear_requests();
  // A reply without the field is treated like an unreadable value, whereas a quota request that
  // itself fails, as below, stops the drop.
  quota(json::object{});
  EXPECT_TRUE(drop(args("a.rvt", content)).ok);
  backend.route("GET", std::string(kProject) + "/storage-quota", FakeResponse::text(403, "no"));
  EXPECT_EQ(drop(args("a.rvt", content)).error, "용량 조회 실패 (HTTP 403)");
}

TEST_F(FileDropCommand, ChecksBeforeSignIn) {
  struct Case {
    json::object a;
    std::string error;
  };
  // Covers the ids, the extension, the presence of data, its decoding and the path. A bad modelId
  // reports the same text as a bad projectId, and "dwgx" shows that the extension must match in
  // full. The last row carries valid dataBase64 too, so its error shows that filePath takes
  // precedence.
  const Case cases[] = {
      {args("a.dwg", "x", {{"projectId", "p 1"}}), "invalid project id"},
      {args("a.dwg", "x", {{"modelId", "../m"}}), "invalid project id"},
      {args("a.dwgx", "x"), "지원하는 CAD 파일은 3dm, skp, dwg, dxf, rvt 입니다"},
      {args("   ", "x"), "지원하는 CAD 파일은 3dm, skp, dwg, dxf, rvt 입니다"},
      {json::object{{"projectId", "p1"}, {"fileName", "a.dwg"}}, "드롭 파일 데이터가 없습니다"},
      {args("a.dwg", "x", {{"dataBase64", "QUI"}}), "드롭 파일 디코드 실패: "},
      {args("a.dwg", "x", {{"filePath", (env.root() / "missing.dwg").string()}}),
       "드롭 파일 경로를 확인할 수 없습니다: No such file or directory"},
  };
  // Signed out on purpose: a specific argument error, instead of the sign-in error, proves that
  // the arguments are checked first.
  ASSERT_TRUE(invoke("auth_logout").ok);
  backend.clear_requests();
  for (const auto& c : cases) {
    auto r = drop(c.a);
    EXPECT_FALSE(r.ok);
    // rfind with position 0 tests for a prefix. The decode case needs this, because its expected
    // text stops where the detail begins.
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
  }
  EXPECT_TRUE(backend.requests().empty());
  // With valid arguments the same call gets as far as the sign-in check, still without contacting
  // the backend.
  EXPECT_EQ(drop(args("a.dwg", "x")).error, "로그인이 필요합니다");
  EXPECT_TRUE(backend.requests().empty());
}

// The stages build on each other: replies and the plug-in set up in one stay in force for the next
// unless replaced. The first two run without a plug-in, so they upload just the native file.
TEST_F(FileDropCommand, Failures) {
  // The native upload refused: the draft is withdrawn.
  artifacts(413, 201);
  auto r = drop(args("a.dwg", "x"));
  EXPECT_EQ(r.error, "CAD 파일 업로드 실패: 아티팩트 업로드 실패 (HTTP 413) - too big");
  EXPECT_EQ(calls().back(), "DELETE /send-mode/projects/p1/versions/v1");
  EXPECT_EQ(backend.count("POST", "/send-mode/projects/p1/versions/v1/commit"), 0u);

  // The commit refused: withdrawn too, whatever the deletion answers.
  backend.clear_requests();
  artifacts(201, 201);
  backend.route("POST", std::string(kProject) + "/versions/v1/commit", FakeResponse::text(409, "conflict"));
  backend.route("DELETE", std::string(kProject) + "/versions/v1", FakeResponse::text(500, "down"));
  r = drop(args("a.dwg", "x"));
  EXPECT_EQ(r.error, "버전 발행 실패: 버전 발행 실패 (HTTP 409)");
  EXPECT_EQ(calls().back(), "DELETE /send-mode/projects/p1/versions/v1");
  // Restores a working commit for the stages that follow.
  backend.route("POST", std::string(kProject) + "/versions/v1/commit", FakeResponse::json(200, json::object{}));

  // A refused preview only costs the preview.
  auto autocad = converter(CadPlatform::autocad);
  backend.clear_requests();
  artifacts(201, 500);
  log::Capture logs;
  r = drop(args("a.dwg", "x"));
  ASSERT_TRUE(r.ok) << r.error;
  // The run still goes on to the commit after the preview upload fails.
  EXPECT_EQ(calls(), kFullRun);
  EXPECT_TRUE(logs.contains("[workshare] file drop mesh preview upload skipped: 아티팩트 업로드 실패 (HTTP 500) - too big"))
      << logs.joined();
  // Stays "ready" because the metadata is sent when the version is created, before either upload
  // is tried.
  EXPECT_EQ(metadata().at("previewStatus"), "ready");

  // Creation answers without an id.
  backend.clear_requests();
  // The id is present but is a number; it has to be a string to count.
  backend.route("POST", std::string(kProject) + "/versions", FakeResponse::json(201, json::object{{"id", 5}}));
  EXPECT_EQ(drop(args("a.dwg", "x")).error, "버전 생성 응답에 id가 없습니다");
  EXPECT_EQ(backend.count("POST", "/send-mode/projects/p1/models"), 1u);  // the model stays
  // Without a usable version id there is nothing that a deletion could name.
  EXPECT_EQ(backend.count("DELETE", "/send-mode/projects/p1/versions/*"), 0u);
  backend.route("POST", std::string(kProject) + "/models", FakeResponse::json(201, json::object{}));
  EXPECT_EQ(drop(args("a.dwg", "x")).error, "모델 생성 응답에 id가 없습니다");
  backend.route("POST", std::string(kProject) + "/models", FakeResponse::text(400, "bad name"));
  EXPECT_EQ(drop(args("a.dwg", "x")).error, "모델 생성 실패 (HTTP 400) - bad name");
  // The plug-in was connected for the later failures, so this also covers drops that broke off
  // after a conversion.
  EXPECT_TRUE(staged().empty());
}

TEST_F(FileDropCommand, FileOnDiskIsStreamed) {
  // A few MiB of varied bytes, sent exactly as they are on disk.
  std::string content;
  // SHA-256 digests of a counter give varied yet repeatable bytes. At 32 bytes each, 163,840
  // rounds reach 5 MiB, and a lost, repeated or reordered block would change the overall hash.
  for (std::uint32_t i = 0; content.size() < (5u << 20); ++i) content += crypto::sha256_raw(std::to_string(i));
  const auto path = env.root() / "user" / "tower.rvt";
  test::write_text(path, content);
  // The invalid dataBase64 would fail the drop if it were decoded; with filePath present it is
  // ignored.
  auto r = drop(json::object{{"projectId", "p1"}, {"fileName", "tower.rvt"}, {"filePath", path.string()},
                             {"dataBase64", "not base64"}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(uploads().size(), 1u);
  auto parts = test::read_multipart(uploads()[0]);
  ASSERT_EQ(parts.size(), 4u);
  // Comparing digests keeps a failure message short, where comparing the strings could print
  // megabytes.
  EXPECT_EQ(crypto::sha256_hex(parts[0].body), crypto::sha256_hex(content));
  EXPECT_EQ(layout(uploads()[0]),
            (std::vector<std::string>{"file (tower.rvt, application/octet-stream)", "kind=native_sidecar",
                                      "platform=revit", "fileName=tower.rvt"}));

  // Cut shorter after validation (while CAD converts it): the upload sends
  // the size the file has when the upload opens it.
  auto rhino = test::SimCadPlugin::connect_memory(app.app(), bridge, CadPlatform::rhino);
  ASSERT_TRUE(rhino->wait_authenticated());
  const auto model = env.root() / "user" / "model.3dm";
  test::write_text(model, content);
  // The handler serves as a hook between the file checks and the upload. Its refusal gives
  // "conversion_failed" and no preview, but the native file is still published.
  rhino->handle_tool("import-native-sidecar", [&model](const json::object&) {
    EXPECT_EQ(::truncate(model.c_str(), 1000), 0);
    return answer({{"success", false}});
  });
  backend.clear_requests();
  r = drop(json::object{{"projectId", "p1"}, {"fileName", "model.3dm"}, {"filePath", model.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(metadata().at("previewStatus"), "conversion_failed");
  EXPECT_EQ(test::read_multipart(uploads().at(0)).at(0).body, content.substr(0, 1000));

  // Gone by the time of the upload: the file opened for the checks is what
  // goes up, whatever the name names now.
  rhino->handle_tool("import-native-sidecar", [&model](const json::object&) {
    // Removing the name does not destroy the data while the file is held open, so the upload can
    // still read all 5 MiB.
    stdfs::remove(model);
    return answer({{"success", false}});
  });
  // Needed because the previous drop left the file cut to 1,000 bytes.
  test::write_text(model, content);
  backend.clear_requests();
  r = drop(json::object{{"projectId", "p1"}, {"fileName", "model.3dm"}, {"filePath", model.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(crypto::sha256_hex(test::read_multipart(uploads().at(0)).at(0).body), crypto::sha256_hex(content));
}

// The name the page gives only picks the format: the file opened must be a
// regular file of that format (by the name it resolves to, so a link to a
// drawing stays fine), and it is the one uploaded.
TEST_F(FileDropCommand, TheFileOpenedIsTheFileChecked) {
  const auto dir = env.root() / "user";
  test::write_text(dir / "notes.txt", "secret notes");
  test::write_text(dir / "tower.dwg", "DWG tower");
  test::write_text(dir / "model.3dm", "3DM model");
  stdfs::create_symlink(dir / "notes.txt", dir / "notes-link.dwg");
  stdfs::create_symlink(dir / "tower.dwg", dir / "tower-link.dwg");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. A
  // command that opened it that way would hang instead of reporting an error.
  ASSERT_EQ(::mkfifo((dir / "pipe.dwg").c_str(), 0600), 0);
  stdfs::create_directories(dir / "folder.dwg");
  const std::string mismatch = "드롭 파일의 실제 형식이 파일 이름과 다릅니다";
  // The name given and the path opened vary separately. A link is judged by its target:
  // notes-link.dwg leads to a .txt and is refused, while tower-link.dwg leads to a .dwg and
  // passes.
  struct Case {
    const char* file_name;
    const char* path;
    std::string want;  // the uploaded bytes, or "ERR:" and the failure text
  } cases[] = {
      {"plan.dwg", "notes.txt", "ERR:" + mismatch},
      {"notes-link.dwg", "notes-link.dwg", "ERR:" + mismatch},
      {"model.dwg", "model.3dm", "ERR:" + mismatch},
      {"pipe.dwg", "pipe.dwg", "ERR:일반 파일만 드롭할 수 있습니다"},
      {"folder.dwg", "folder.dwg", "ERR:일반 파일만 드롭할 수 있습니다"},
      {"tower-link.dwg", "tower-link.dwg", "DWG tower"},
      {"tower.dwg", "tower.dwg", "DWG tower"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    backend.clear_requests();
    auto r = drop(json::object{{"projectId", "p1"}, {"fileName", c.file_name}, {"filePath", (dir / c.path).string()}});
    if (c.want.starts_with("ERR:")) {
      EXPECT_EQ("ERR:" + r.error, c.want);
      // The file is checked before the quota request, so a refused one causes no traffic.
      EXPECT_TRUE(backend.requests().empty());
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_EQ(test::read_multipart(uploads()[0]).at(0).body, c.want);
  }

  // Another file put at the name after the checks: the checked one goes up.
  const auto plan = dir / "plan.dwg";
  test::write_text(plan, "DWG checked");
  // The quota request falls after the file checks and before the upload, which makes its handler
  // the place to swap the file.
  backend.route("GET", std::string(kProject) + "/storage-quota", [&](const test::RecordedRequest&) {
    test::write_text(dir / "swap.tmp", "swapped in");
    // Renaming puts a different file at the name and leaves the opened one untouched. Writing into
    // plan.dwg directly would change the very file the command holds, and the test would no longer
    // tell the two apart.
    stdfs::rename(dir / "swap.tmp", plan);
    return FakeResponse::json(200, json::object{{"remainingBytes", 1'000'000}});
  });
  backend.clear_requests();
  auto r = drop(json::object{{"projectId", "p1"}, {"fileName", "plan.dwg"}, {"filePath", plan.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(test::read_multipart(uploads().at(0)).at(0).body, "DWG checked");
}

}  // namespace
}  // namespace vq::transfer
