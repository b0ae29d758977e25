/*
 * Exercises the send-mode API calls against a fake backend: status texts, id checks, multipart
 * uploads from memory, path and open file, and downloads with their file names, caps and broken
 * streams. A test routes an answer, runs the call through the app fixture and compares the JSON,
 * the bytes or the error text; failure turns a thrown Error into a string for that. Requests
 * recorded by the backend show what was sent, and clearing them first lets a test prove that a
 * refused call sent nothing.
 */
#include <gtest/gtest.h>

#include "api/send_mode.hpp"
#include "support/app_fixture.hpp"
#include "support/error_text.hpp"
#include "support/fake_backend.hpp"
#include "support/memory_probe.hpp"
#include "support/temp_env.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

struct SendMode : ::testing::Test {
  test::AppFixture app;
  test::FakeBackend backend;
  std::shared_ptr<api::ApiClient> client = api::make_api_client(backend.base_url());

  // Gives the text of the thrown Error, or an empty string when the call succeeds, so comparing
  // with an expected text also catches an unexpected success. The call's own result is dropped.
  template <typename T>
  std::string failure(awaitable<T> a) {
    try {
      app.run(std::move(a));
      return {};
    } catch (const Error& e) {
      return e.what();
    }
  }
};

TEST_F(SendMode, StatusTextsAndDetails) {
  // Model creation appends a body to its status text after " - " and leaves the dash out when the
  // body is empty. Project creation and the quota query do not pass the body on, as "boom" and
  // "no" show below.
  backend.route("POST", "/send-mode/projects/p1/models", FakeResponse::json(409, json::object{{"error", "dup"}}));
  EXPECT_EQ(failure(api::create_send_mode_model(*client, "t", "p1", json::object{{"name", "m"}})),
            R"(모델 생성 실패 (HTTP 409) - {"error":"dup"})");
  backend.route("POST", "/send-mode/projects/p1/models", FakeResponse::empty(409));
  EXPECT_EQ(failure(api::create_send_mode_model(*client, "t", "p1", json::object{})), "모델 생성 실패 (HTTP 409)");
  backend.route("POST", "/send-mode/projects", FakeResponse::text(500, "boom"));
  EXPECT_EQ(failure(api::create_send_mode_project(*client, "t", json::object{})), "프로젝트 생성 실패 (HTTP 500)");
  // 204 is a success status, yet the commit still parses the body as JSON, and an empty body holds
  // no JSON value.
  backend.route("POST", "/send-mode/projects/p1/versions/v1/commit", FakeResponse::empty(204));
  EXPECT_TRUE(failure(api::commit_send_mode_version(*client, "t", "p1", "v1")).starts_with("응답 파싱 실패: "));
  backend.route("DELETE", "/send-mode/projects/p1/versions/v1", FakeResponse::json(200, json::object{{"ok", true}}));
  EXPECT_EQ(json::write(app.run(api::delete_send_mode_version(*client, "t", "p1", "v1"))), R"({"ok":true})");
  backend.route("GET", "/send-mode/projects", FakeResponse::json(200, json::array{}));
  EXPECT_EQ(json::write(app.run(api::list_send_mode_projects(*client, "tok"))), "[]");
  EXPECT_EQ(backend.requests("GET", "/send-mode/projects").at(0).header("authorization"), "Bearer tok");
  backend.route("GET", "/send-mode/projects/p1/storage-quota", FakeResponse::text(403, "no"));
  EXPECT_EQ(failure(api::fetch_project_storage_quota(*client, "t", "p1")), "용량 조회 실패 (HTTP 403)");

  // Ids are checked before anything is sent.
  backend.clear_requests();
  // An empty id, a leading blank, dots with a slash, an extra path segment, 129 characters and
  // non-ASCII letters. Ids become part of the URL path, where a slash would address a different
  // route.
  for (auto bad : {std::string(""), std::string(" p1"), std::string("../x"), std::string("p1/versions"),
                   std::string(129, 'a'), std::string("프로젝트")})
    EXPECT_EQ(failure(api::fetch_project_storage_quota(*client, "t", bad)), "invalid project id") << bad;
  EXPECT_EQ(failure(api::commit_send_mode_version(*client, "t", "p1", "v?1")), "invalid version id");
  EXPECT_EQ(failure(api::download_send_mode_artifact(*client, "t", "a b", 1)), "invalid artifact id");
  // The earlier requests were cleared, so an empty list shows that the refusals came before any
  // sending.
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(SendMode, UploadSendsTheFormExactly) {
  test::TempEnv env;
  backend.route("POST", "/send-mode/projects/p1/versions/v1/artifacts",
                FakeResponse::json(201, json::object{{"id", "a1"}}));
  // 0xff cannot occur in UTF-8, so a text conversion on the way would show up in the comparison.
  std::string bytes = "{\"meshes\":[]}\x01\xff";
  auto r = app.run(api::upload_send_mode_artifact(*client, "t", "p1", "v1",
                                                  {std::make_shared<const std::string>(bytes), std::nullopt},
                                                  "mesh_bundle", "rhino", "bundle.json", "application/json"));
  EXPECT_EQ(r.at("id"), "a1");
  auto sent = backend.requests().at(0);
  auto ct = *sent.header("content-type");
  // Taken from the request itself, since the test cannot know the boundary beforehand; 9 is the
  // length of "boundary=".
  auto boundary = ct.substr(ct.find("boundary=") + 9);
  // Order and line breaks are part of the check: the file comes first, then kind, platform and
  // fileName, and the last delimiter ends in two extra dashes. A change to the form's layout has
  // to be repeated here.
  const std::string expected =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bundle.json\"\r\n" +
      "Content-Type: application/json\r\n\r\n" + bytes + "\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nmesh_bundle\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"platform\"\r\n\r\nrhino\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"fileName\"\r\n\r\nbundle.json\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(sent.body, expected);

  // From a file, the same bytes.
  test::write_text(env.root() / "native.3dm", bytes);
  backend.clear_requests();
  // With a null memory pointer, the path is the source of the bytes.
  app.run(api::upload_send_mode_artifact(*client, "t", "p1", "v1", {nullptr, env.root() / "native.3dm"},
                                         "native_sidecar", "rhino", "native.3dm", "application/octet-stream"));
  EXPECT_NE(backend.requests().at(0).body.find("\r\n\r\n" + bytes + "\r\n"), std::string::npos);

  backend.clear_requests();
  // The media type is parsed before anything goes out, so a bad one fails with the request list
  // still empty.
  EXPECT_TRUE(failure(api::upload_send_mode_artifact(*client, "t", "p1", "v1",
                                                     {std::make_shared<const std::string>("x"), std::nullopt}, "k",
                                                     "p", "f", "not a type"))
                  .starts_with("failed to parse"));
  EXPECT_TRUE(backend.requests().empty());
  backend.route("POST", "/send-mode/projects/p1/versions/v1/artifacts", FakeResponse::text(413, "too big"));
  EXPECT_EQ(failure(api::upload_send_mode_artifact(*client, "t", "p1", "v1",
                                                   {std::make_shared<const std::string>("x"), std::nullopt}, "k", "p",
                                                   "f", "application/json")),
            "아티팩트 업로드 실패 (HTTP 413) - too big");
}

// An opened file goes for exactly the length given with it: a file that
// grew sends no more, one that ends sooner fails the upload.
TEST_F(SendMode, UploadFromAnOpenFileSendsItsDeclaredLength) {
  test::TempEnv env;
  backend.route("POST", "/send-mode/projects/p1/versions/v1/artifacts",
                FakeResponse::json(201, json::object{{"id", "a1"}}));
  const auto path = env.root() / "native.dwg";
  test::write_text(path, "0123456789");
  // Opens a new handle for each upload, so each one starts reading at offset 0. The deleter closes
  // it when the last owner lets go.
  auto open = [&path] {
    return std::shared_ptr<std::FILE>(std::fopen(path.c_str(), "rb"), [](std::FILE* f) { std::fclose(f); });
  };
  auto upload = [&](std::uint64_t length) {
    return api::upload_send_mode_artifact(*client, "t", "p1", "v1", api::ArtifactSource::opened(open(), length),
                                          "native_sidecar", "autocad", "a.dwg",
                                          "application/octet-stream");
  };
  // The file holds 10 bytes: a length of 10 sends it whole, 4 sends just 0123, and 11 asks for one
  // byte more than there is and fails.
  app.run(upload(10));
  app.run(upload(4));
  const auto sent = backend.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("\r\n\r\n0123456789\r\n"), std::string::npos);
  EXPECT_NE(sent[1].body.find("\r\n\r\n0123\r\n"), std::string::npos);
  EXPECT_EQ(failure(upload(11)).rfind("업로드 실패: ", 0), 0u);
  EXPECT_EQ(backend.requests().size(), 2u) << "a part cut short never reaches the route";
}

TEST_F(SendMode, DownloadNamesCapsAndStreamErrors) {
  struct Name {
    std::optional<std::string> header;
    std::string name;
  };
  // Only a quoted name is taken; an unquoted, missing or non-ASCII one gives bundle.json.
  // Directories are cut at slashes and backslashes, so ../../etc/passwd becomes passwd, while a
  // bare .. falls back to the default. Empty quotes yield an empty name, and a missing closing
  // quote takes the rest of the header.
  const std::vector<Name> names = {
      {"attachment; filename=\"model.dwg\"", "model.dwg"},
      {"attachment; filename=model.dwg", "bundle.json"},
      {std::nullopt, "bundle.json"},
      {"attachment; filename=\"mod\xc3\xa9l.dwg\"", "bundle.json"},
      {"attachment; filename=\"\"", ""},
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename=\"a\\\\..\\\\b.dwg\"", "b.dwg"},
      {"attachment; filename=\"..\"", "bundle.json"},
      {"attachment; filename=\"open.dwg", "open.dwg"},
  };
  for (auto& n : names) EXPECT_EQ(api::disposition_file_name(n.header), n.name) << n.header.value_or("-");

  // Fits under the 1048576-byte cap of the first download but not under the 1000 used further on.
  std::string body(300000, 'z');
  auto ok = FakeResponse::text(200, body, "application/octet-stream");
  ok.with_header("Content-Disposition", "attachment; filename=\"model.dwg\"");
  backend.route("GET", "/send-mode/artifacts/a1/download", ok);
  std::uint64_t last = 0;
  // Starts empty, so the comparison below also proves that the callback was given a total.
  std::optional<std::uint64_t> total;
  auto progress = [&](std::uint64_t got, std::optional<std::uint64_t> all) {
    last = got;
    total = all;
  };
  constexpr std::size_t kCap = 1 << 20;
  auto d = app.run(api::download_send_mode_artifact(*client, "t", "a1", kCap, progress));
  EXPECT_EQ(d.bytes, body);
  EXPECT_EQ(d.file_name, "model.dwg");
  EXPECT_EQ(last, body.size());
  EXPECT_EQ(total, body.size());

  // Exceeding the cap shares its prefix with a connection that breaks mid-body. A 404 is worded
  // with its status, and a failed connection has a third prefix.
  EXPECT_TRUE(failure(api::download_send_mode_artifact(*client, "t", "a1", 1000)).starts_with("다운로드 스트림 오류: "));

  auto cut = FakeResponse::text(200, body);
  cut.abort_after = 100;
  backend.route("GET", "/send-mode/artifacts/a2/download", cut);
  EXPECT_TRUE(failure(api::download_send_mode_artifact(*client, "t", "a2", kCap)).starts_with("다운로드 스트림 오류: "));
  backend.route("GET", "/send-mode/artifacts/a3/download", FakeResponse::text(404, "gone"));
  EXPECT_EQ(failure(api::download_send_mode_artifact(*client, "t", "a3", kCap)), "아티팩트 다운로드 실패 (HTTP 404)");
  std::string gone_url;
  {
    // Lives just long enough to give its address; once it is destroyed, connecting there fails.
    test::FakeBackend gone;
    gone_url = gone.base_url();
  }
  // Replaces the fixture's client, so this must stay the last step: later calls in this test would
  // no longer reach backend.
  client = api::make_api_client(gone_url);
  EXPECT_TRUE(failure(api::download_send_mode_artifact(*client, "t", "a1", kCap)).starts_with("다운로드 실패: "));
}


// The edges of a body whose length is declared: what the answer holds when
// the body ends sooner or later than it said, or says nothing at all, and a
// body too large to hold in this process's memory, which is refused as such
// before any of it is read.
TEST_F(SendMode, DownloadHoldsADeclaredBodyToItsLength) {
  constexpr std::size_t kCap = 1 << 20;
  const std::string body(300000, 'z');
  struct Case {
    const char* what;
    FakeResponse answer;
    std::string want;  // the bytes, or "ERR:" and the start of the text
  };
  FakeResponse shorter = FakeResponse::text(200, body, "application/octet-stream");
  shorter.abort_after = 100;
  FakeResponse longer = FakeResponse::text(200, body, "application/octet-stream");
  // Announces 100 bytes in front of 300000. The download must return those first 100 and not treat
  // the surplus as an error.
  longer.declared_length = 100;
  FakeResponse zero = FakeResponse::text(200, "", "application/octet-stream");
  FakeResponse zero_then_more = FakeResponse::text(200, "zzz", "application/octet-stream");
  zero_then_more.declared_length = 0;
  const std::vector<Case> cases = {
      {"a shorter body", shorter, "ERR:다운로드 스트림 오류: "},
      {"a longer body: what follows the length is no part of it", longer, body.substr(0, 100)},
      {"a zero length", zero, ""},
      {"a zero length with bytes after it", zero_then_more, ""},
  };
  for (const auto& c : cases) {
    backend.route("GET", "/send-mode/artifacts/a1/download", c.answer);
    // Puts a result or an error into one string, with errors in the same "ERR:" form as the table.
    auto got = test::value_or_error([&] { return app.run(api::download_send_mode_artifact(*client, "t", "a1", kCap)).bytes; });
    if (c.want.starts_with("ERR:")) EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got.substr(0, 100);
    else EXPECT_EQ(got, c.want) << c.what;
  }

  // Within the cap, beyond what this process may map: out of memory, not a
  // reader that stopped, and the rest is never read.
  if (!test::kAddressSpaceLimitHolds) return;
  // 200 MiB lies between the 64 MiB of room and the 256 MiB cap below: the cap lets the body
  // through, the memory does not.
  constexpr std::uint64_t kLarge = std::uint64_t{200} << 20;
  // Shared with the routed answer, which counts into it; atomic so that it can be read here while
  // the backend is still sending.
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  FakeResponse large = FakeResponse::cut(kLarge, kLarge);
  backend.route("GET", "/send-mode/artifacts/a1/download", large.counted(sent));
  std::string text;
  {
    // The block keeps the shortage to the download itself, so the checks below run after the room
    // object is gone.
    test::AddressSpaceRoom room(std::size_t{64} << 20);
    text = failure(api::download_send_mode_artifact(*client, "t", "a1", std::size_t{256} << 20));
  }
  EXPECT_EQ(text, "다운로드 스트림 오류: out of memory");
  // Half the body, 100 MiB, leaves slack for bytes already on their way when the download gives
  // up, yet rules out that the whole body was read first.
  EXPECT_LT(sent->load(), kLarge / 2);
}

}  // namespace
}  // namespace vq
