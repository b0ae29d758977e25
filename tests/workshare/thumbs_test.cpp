/*
 * Tests preview pictures kept per account on disk and in the recent-project rows, and the commands
 * that find or create the two personal projects. The Thumbs tests store a picture by key, read it
 * back as a file and as a command answer, and check which rows receive a copy. A put and a graph
 * call can each complete a row, so both orders are covered. The Ensure tests script the project
 * list and count creation requests, since a project must be made only when the list does not offer
 * it.
 */
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/fake_workshare.hpp"
#include "util/log.hpp"
#include "workshare/ensure.hpp"
#include "workshare/graph.hpp"
#include "workshare/workshare_fixture.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

class Thumbs : public test::WorkshareFixture {
 protected:
  void SetUp() override { sign_in(); }
  std::string put(const std::string& key, const std::string& data_url) {
    return call("workshare_thumb_put", {{"versionId", key}, {"dataUrl", data_url}});
  }
  std::string get(const std::string& key) { return call("workshare_thumb_get", {{"versionId", key}}); }
  // The path depends on the account as well as the key, so a test must be signed in as the
  // picture's owner when it asks for the file.
  std::filesystem::path file(const std::string& key) {
    return workshare::thumb_file(env.studio_dir() / "workshare-thumbs", account_now(), key);
  }
};

TEST_F(Thumbs, ChecksRunInOrder) {
  // The prefix is 22 characters long, so the whole URL is exactly 2,097,152 bytes, the largest
  // size accepted. The limit covers the prefix too, not just the encoded data.
  const std::string max = "data:image/png;base64," + std::string(2'097'152 - 22, 'A');
  struct Case {
    std::string key;
    std::string data_url;
    std::string answer;
  };
  // The key is checked first, then the prefix "data:image/", then the size. The prefix must open
  // the text in lower case; nothing after it is examined, so "data:image/" alone is stored.
  const std::vector<Case> cases = {
      {"bad key", "nope", "ERR:invalid project id"},
      {"k1", " data:image/png;base64,AA", "ERR:썸네일은 data URL 형식이어야 합니다"},
      {"k1", "data:image", "ERR:썸네일은 data URL 형식이어야 합니다"},
      {"k1", "DATA:IMAGE/png;base64,AA", "ERR:썸네일은 data URL 형식이어야 합니다"},
      {"k1", max + "A", "ERR:썸네일이 너무 큽니다"},
      {"k1", "data:image/", "null"},
      {"k2", max, "null"},
  };
  // Only the first 30 characters go into the failure message, because some of these URLs are two
  // megabytes long.
  for (const auto& c : cases) EXPECT_EQ(put(c.key, c.data_url), c.answer) << c.key << " " << c.data_url.substr(0, 30);
  EXPECT_EQ(test::read_text(file("k1")), "data:image/");
  EXPECT_EQ(test::read_text(file("k2")).size(), 2'097'152u);
  EXPECT_EQ(get("k2"), json::write(json::value(max)));
  EXPECT_EQ(get("bad key"), "ERR:invalid project id");
}

TEST_F(Thumbs, GetAnswersNullForAnythingButAStoredPicture) {
  EXPECT_EQ(get("missing"), "null");
  // No put has run in this test, so the folder for the hand-written files must be made first.
  std::filesystem::create_directories(file("x").parent_path());
  struct Case {
    std::string key;
    std::string content;
    std::string answer;
  };
  // What is on disk is checked again on reading: bytes that are not UTF-8 and a leading blank both
  // give null. A trailing newline is no obstacle and comes back untrimmed.
  const std::vector<Case> cases = {
      {"plain", "hello world!", "null"},
      {"binary", "data:image/png;base64,\xff\xfe", "null"},
      {"blank", " data:image/png;base64,AA", "null"},
      {"kept", "data:image/png;base64,AA\n", R"("data:image/png;base64,AA\n")"},
  };
  for (const auto& c : cases) {
    test::write_text(file(c.key), c.content);
    EXPECT_EQ(get(c.key), c.answer) << c.key;
  }
  // A folder in the picture's place makes the read itself fail, which is also answered with null
  // and not with an error.
  std::filesystem::create_directories(file("folder"));
  EXPECT_EQ(get("folder"), "null") << "unreadable";
}

// Pictures are the account's: signed out, none is found and none is stored
// (the arguments are still checked first).
TEST_F(Thumbs, SignedOutNoneIsFoundOrStored) {
  EXPECT_EQ(put("k1", "data:image/png;base64,AA"), "null");
  sign_out();
  EXPECT_EQ(get("k1"), "null");
  EXPECT_EQ(put("bad key", "data:image/png;base64,AA"), "ERR:invalid project id");
  EXPECT_EQ(put("k2", "nope"), "ERR:썸네일은 data URL 형식이어야 합니다");
  EXPECT_EQ(put("k2", "data:image/png;base64,AA"), "ERR:로그인이 필요합니다");
  // Signing in again finds k1, so signing out hides pictures without deleting them. That k2 is
  // still null shows the refused put left no file behind.
  sign_in();
  EXPECT_EQ(get("k1"), R"("data:image/png;base64,AA")");
  EXPECT_EQ(get("k2"), "null");
}

TEST_F(Thumbs, APutFillsTheRowsThatCarryItsKey) {
  const std::string mine = account_key();
  // Rows a and b share the key k1, c waits for another key, and d has the right key under a
  // different account. One put must therefore fill exactly a and b.
  sql("INSERT INTO workshare_recent_projects (account, id, name, updated_at, preview_thumb_key) VALUES "
      "('" + mine + "', 'a', 'A', 't', 'k1'), ('" + mine + "', 'b', 'B', 't', 'k1'), ('" + mine +
      "', 'c', 'C', 't', 'k2'), ('another', 'd', 'D', 't', 'k1')");
  EXPECT_EQ(put("k1", "data:image/png;base64,K1"), "null");
  EXPECT_EQ(row("a")->preview_thumbnail_url, "data:image/png;base64,K1");
  EXPECT_EQ(row("b")->preview_thumbnail_url, "data:image/png;base64,K1");
  EXPECT_EQ(row("c")->preview_thumbnail_url, std::nullopt);
  EXPECT_EQ(row("d")->preview_thumbnail_url, std::nullopt) << "another account's row";

  // Too large for the row: the file is written, no row changes.
  const std::string big = "data:image/png;base64," + std::string(600'000 - 22, 'B');
  // 600,000 bytes is under the file limit but over the row's. The file then holds the new picture
  // while row a keeps the earlier, smaller one.
  EXPECT_EQ(put("k1", big), "null");
  EXPECT_EQ(test::read_text(file("k1")), big);
  EXPECT_EQ(row("a")->preview_thumbnail_url, "data:image/png;base64,K1");
}

// The preview picture reaches the row whichever comes first: the picture or
// the graph.
TEST_F(Thumbs, PutAndGraphMeetInEitherOrder) {
  json::value doc = json::object{
      {"models", json::array{json::object{
                     {"versions", json::array{json::object{
                                      {"id", "v1"},
                                      {"artifacts", json::array{json::object{{"kind", "mesh_bundle"}, {"id", "a"}}}}}}}}}}};
  // This must equal the key the graph command derives from the document above; the second half of
  // the test waits for that very text in the row. Changing the version or artifact ids in the
  // document may call for a new key here.
  const std::string key = "v1-rv3-e40c292c";
  backend.route("GET", "/send-mode/projects/*/graph", FakeResponse::json(200, doc));
  sql("INSERT INTO workshare_recent_projects (account, id, name, updated_at) VALUES ('" + account_key() +
      "', 'first', 'F', 't'), ('" + account_key() + "', 'second', 'S', 't')");

  // Neither row has a key yet, so this put can only store the file. The graph call that follows
  // has to give row "first" its key and fetch the stored picture.
  EXPECT_EQ(put(key, "data:image/png;base64,V1"), "null");
  call("workshare_graph", {{"projectId", "first"}});
  // The row may be written after the command has answered, hence the wait instead of a direct
  // check.
  EXPECT_TRUE(test::wait_until([&] { return row("first")->preview_thumbnail_url.has_value(); }, 5s));
  EXPECT_EQ(row("first")->preview_thumbnail_url, "data:image/png;base64,V1");

  call("workshare_graph", {{"projectId", "second"}});
  // The key must be in the row before the put, so that the put is what brings V2 into it. Row
  // "first" carries the same key and changes from V1 to V2 as well.
  EXPECT_TRUE(test::wait_until([&] { return row("second")->preview_thumb_key == key; }, 5s));
  EXPECT_EQ(put(key, "data:image/png;base64,V2"), "null");
  EXPECT_EQ(row("second")->preview_thumbnail_url, "data:image/png;base64,V2");
  EXPECT_EQ(row("first")->preview_thumbnail_url, "data:image/png;base64,V2");
}

class Ensure : public test::WorkshareFixture {
 protected:
  test::FakeWorkshare store{backend};
  void SetUp() override {
    sign_in();
    // Requests made by signing in are dropped, so the counts below cover only the commands under
    // test.
    backend.clear_requests();
  }
};

// The name must match in full and in case: "내 workshare 작업" and the name ending in "2" are passed
// over. Of two exact matches the first listed wins, its unknown fields are returned as they came,
// and it alone gets a row.
TEST_F(Ensure, AListedWorkspaceIsTakenAsListed) {
  json::object listed{{"id", "ws-1"}, {"name", "내 Workshare 작업"}, {"extra", json::array{1}}, {"title", "T"}};
  store.add({{"id", "other"}, {"name", "내 workshare 작업"}});
  store.add({{"id", "longer"}, {"name", "내 Workshare 작업 2"}});
  store.add(listed);
  store.add({{"id", "ws-2"}, {"name", "내 Workshare 작업"}});
  EXPECT_EQ(call("workshare_workspace_ensure"), json::write(listed));
  EXPECT_EQ(backend.count("POST", "/send-mode/projects"), 0u);
  ASSERT_TRUE(row("ws-1"));
  EXPECT_EQ(row("ws-1")->name, "내 Workshare 작업");
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Ensure, WithoutAListBothCreate) {
  // "items" is a number here, so the answer holds no usable list. That counts as nothing found,
  // and both commands go on to create.
  backend.route("GET", "/send-mode/projects", FakeResponse::json(200, json::object{{"items", 3}}));
  backend.route("POST", "/send-mode/projects", [](const test::RecordedRequest& r) {
    auto body = r.json().as_object();
    return FakeResponse::json(201, json::object{{"id", body.at("name") == "모델링 라이브러리" ? "lib" : "ws"},
                                                {"name", body.at("name")}});
  });
  EXPECT_EQ(call("workshare_workspace_ensure"), R"({"id":"ws","name":"내 Workshare 작업"})");
  EXPECT_EQ(call("modeling_library_ensure"), R"({"id":"lib","name":"모델링 라이브러리"})");
  auto posts = backend.requests("POST", "/send-mode/projects");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body,
            R"({"name":"내 Workshare 작업","description":"로컬 CAD 작업을 클라우드 버전 그래프로 올리는 개인 Workshare 작업공간","visibility":"private"})");
  // The description contains a parenthesis followed by a quote, which would end a plain raw
  // string; the x delimiter prevents that.
  EXPECT_EQ(posts[1].body,
            R"x({"name":"모델링 라이브러리","description":"모델링 라이브러리 객체 자산 보관함 (자동 생성)","visibility":"private"})x");
  EXPECT_EQ(row("ws")->name, "내 Workshare 작업");
  EXPECT_FALSE(row("lib")) << "the library is never cached";
}

TEST_F(Ensure, TheLibraryStaysHidden) {
  store.add({{"id", "plain"}, {"name", "평면"}});
  auto lib = call("modeling_library_ensure");
  EXPECT_NE(lib.find("모델링 라이브러리"), std::string::npos) << lib;
  EXPECT_EQ(call("modeling_library_ensure"), lib) << "the second call finds it";
  EXPECT_EQ(backend.count("POST", "/send-mode/projects"), 1u);
  EXPECT_EQ(rows().size(), 0u);
  auto listed = call("workshare_projects");
  EXPECT_EQ(listed.find("모델링 라이브러리"), std::string::npos) << listed;
  // The one row is "plain", cached by the listing. The library is kept out of both the answer and
  // the rows.
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Ensure, FailuresAndSignedOut) {
  // A failed listing ends the command with an error. Taking it for an empty list would risk
  // creating a second project beside an existing one.
  backend.route("GET", "/send-mode/projects", FakeResponse::empty(502));
  EXPECT_EQ(call("workshare_workspace_ensure"), "ERR:프로젝트 조회 실패 (HTTP 502)");
  backend.route("GET", "/send-mode/projects", FakeResponse::json(200, json::array{}));
  backend.route("POST", "/send-mode/projects", FakeResponse::empty(409));
  EXPECT_EQ(call("modeling_library_ensure"), "ERR:프로젝트 생성 실패 (HTTP 409)");
  EXPECT_EQ(rows().size(), 0u);
  ASSERT_TRUE(invoke("auth_logout").ok);
  backend.clear_requests();
  for (auto command : {"workshare_workspace_ensure", "modeling_library_ensure"})
    EXPECT_EQ(call(command), "ERR:로그인이 필요합니다") << command;
  EXPECT_TRUE(backend.requests("GET", "/send-mode/projects").empty());
}

TEST_F(Ensure, ConcurrentCallsCreateOnce) {
  // The slow list makes the two calls overlap. Without coordination both would see an empty list
  // and each would create a project.
  store.set_list_delay(300ms);
  std::vector<std::string> answers(2);
  std::vector<std::thread> callers;
  // The index is captured by value because the loop goes on changing it. Each thread writes only
  // its own element of a vector already at full size, so no lock is needed before the joins.
  for (int i = 0; i < 2; ++i) callers.emplace_back([&, i] { answers[i] = call("workshare_workspace_ensure"); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(backend.count("POST", "/send-mode/projects"), 1u);
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(store.projects().size(), 1u);
}

}  // namespace
}  // namespace vq
