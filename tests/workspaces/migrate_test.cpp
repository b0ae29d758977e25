/*
 * Tests the copying of a local workspace to the cloud: one project, one model, then for each node
 * a draft version, its uploads and a commit. Node titles steer the test, because the fake cloud
 * remembers which title each version id belongs to and picks its failures by title. The tests
 * compare the command's summary with the recorded requests, which show the order, the retries, the
 * removed drafts and the token in use. A node's failure normally costs only that node, but status
 * 429 ends the run.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "auth/auth_fixture.hpp"
#include "workspaces/migrate.hpp"
#include "workspaces/store.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::RecordedRequest;

// The same patterns are used to script the answers and to look up the recorded requests, so a
// changed path needs changing only here.
constexpr const char* kVersions = "/send-mode/projects/*/versions";
constexpr const char* kArtifacts = "/send-mode/projects/*/versions/*/artifacts";
constexpr const char* kCommit = "/send-mode/projects/*/versions/*/commit";
constexpr const char* kVersion = "/send-mode/projects/*/versions/*";

std::int64_t count(const json::value& result, std::string_view key) {
  return result.at(key).to_number<std::int64_t>();
}

// The content of one named part of a multipart body.
std::string part(const std::string& body, std::string_view name) {
  // The closing quote matters: without it a search for "file" would also stop at the part named
  // "fileName".
  auto at = body.find("name=\"" + std::string(name) + "\"");
  if (at == std::string::npos) return "<none>";
  auto start = body.find("\r\n\r\n", at) + 4;
  // The content runs from the blank line after the headers to the next line break followed by two
  // dashes, so test data must not contain that sequence.
  return body.substr(start, body.find("\r\n--", start) - start);
}

// "/send-mode/projects/p/versions/<id>/..." -> <id>
std::string version_in_path(const std::string& path) {
  // "/versions/" has 10 characters. With ".../versions/v2/commit" the result is "v2"; in a DELETE
  // path no slash follows the id, find gives npos, and substr takes the rest of the text.
  auto at = path.find("/versions/") + 10;
  return path.substr(at, path.find('/', at) - at);
}

// The title is more than a label: add_nodes and the cloud routes compare it with names such as
// "bundle-missing" or "commit-500" to choose a failure.
struct Node {
  std::string title;
  std::optional<std::string> platform = "autocad";
  double x = 40, y = 40;
  // Present sets the path, the platform and a real file. Missing sets both columns but writes no
  // file. OnlyPath sets the path alone, and None leaves both columns NULL.
  enum { None, Present, Missing, OnlyPath } native = None;
};

// The cloud side: versions are numbered v1, v2... in order of creation and
// each remembers the title of its node, so answers can be scripted per node.
class Migrate : public test::AuthFixture {
 protected:
  void SetUp() override {
    db = test::open_test_db();
    app.app()->manage(db);
    auto base = std::chrono::steady_clock::now();
    // The account code sees a clock that stands still at base and moves only when a test changes
    // clock_offset. It is installed before sign-in, so the first token is timed by it too.
    auth->set_clock_for_tests([base, this] { return base + std::chrono::seconds(clock_offset.load()); });
    cloud_routes();
    sign_in();
    backend.clear_requests();
    workspace = std::string(ok("local_workspace_create", {{"name", "W"}}).at("id").as_string());
  }

  // Sets every route to its normal answer. It can be called again to restore them after a test has
  // replaced one.
  void cloud_routes() {
    backend.route("POST", "/send-mode/projects", [this](const RecordedRequest&) {
      return FakeResponse::json(200, json::object{{"id", "p" + std::to_string(++projects)}, {"name", "W"}});
    });
    backend.route("POST", "/send-mode/projects/*/models", FakeResponse::json(200, json::object{{"id", "m1"}}));
    backend.route("POST", kVersions, [this](const RecordedRequest& r) {
      auto title = std::string(r.json().at("title").as_string());
      // The hook runs while the migration is still waiting for this answer, which lets a test act
      // in the middle of a run.
      if (on_version) on_version(title);
      // These two refusals return before an id is given out, so ids count only the versions
      // created. After "one", "version-500" and "three" the last has id v2.
      if (title == "version-500") return FakeResponse::text(500, "quota 4290 reached");
      if (title == "version-noid") return FakeResponse::json(200, json::object{{"ok", true}});
      std::lock_guard lock(m);
      auto id = "v" + std::to_string(titles.size() + 1);
      titles[id] = title;
      return FakeResponse::json(200, json::object{{"id", id}});
    });
    backend.route("POST", kArtifacts, [this](const RecordedRequest& r) {
      // title_of locks m itself, so it must be called before the lock below; std::mutex cannot be
      // taken twice by one thread.
      auto title = title_of(r);
      auto kind = part(r.body, "kind");
      std::lock_guard lock(m);
      // The time is noted before the answer is chosen, so refused uploads count as attempts and
      // the current one is included.
      if (kind == "native_sidecar") native_times[title].push_back(std::chrono::steady_clock::now());
      auto attempts = native_times[title].size();
      if (title == "bundle-429" && kind == "mesh_bundle") return FakeResponse::text(429, "slow down");
      if (title == "bundle-500" && kind == "mesh_bundle") return FakeResponse::text(500, "disk full");
      // Attempts 1 and 2 get status 500 and attempt 3 gets 502, so the reported error shows which
      // attempt it came from.
      if (title == "native-500" && kind == "native_sidecar")
        return FakeResponse::text(attempts == 3 ? 502 : 500, "attempt " + std::to_string(attempts));
      if (title == "native-flaky" && kind == "native_sidecar" && attempts < 3) return FakeResponse::text(503, "");
      return FakeResponse::json(201, json::object{{"id", "a"}});
    });
    backend.route("POST", kCommit, [this](const RecordedRequest& r) {
      if (title_of(r) == "commit-500") return FakeResponse::text(500, "nope");
      return FakeResponse::json(200, json::object{{"status", "committed"}});
    });
    backend.route("DELETE", kVersion, FakeResponse::json(200, json::object{}));
  }

  // Takes m, so the caller must not hold it. An id that was never given out yields an empty title.
  std::string title_of(const RecordedRequest& r) {
    std::lock_guard lock(m);
    return titles[version_in_path(r.path)];
  }

  Outcome call(std::string_view name, json::object args) { return invoke(name, std::move(args)); }
  json::value ok(std::string_view name, json::object args) {
    auto o = call(name, std::move(args));
    EXPECT_TRUE(o.ok) << name << ": " << o.error;
    return o.value;
  }
  json::value migrate() { return ok("local_workspace_migrate", {{"workspaceId", workspace}}); }
  std::string migrate_error(std::string id) {
    auto o = call("local_workspace_migrate", {{"workspaceId", id}});
    EXPECT_FALSE(o.ok);
    return o.error;
  }

  // Nodes with real files in the workspace folder, created in list order.
  void add_nodes(const std::vector<Node>& nodes) {
    auto dir = workspaces::build_local_node_paths(workspace);
    std::filesystem::create_directories(dir);
    for (auto& n : nodes) {
      // The serial goes on across calls and also sets the seconds of created_at, so list order is
      // creation order: n1 at :01, n2 at :02. It must stay below 60 to give a valid time.
      auto id = "n" + std::to_string(++node_serial);
      auto bundle = dir / (id + ".bundle.json");
      // The row always names a bundle path; for "bundle-missing" the file behind it is left out so
      // that reading it fails.
      if (n.title != "bundle-missing") test::write_text(bundle, R"({"meshes":[")" + n.title + R"("]})");
      std::optional<std::string> native_path, native_platform;
      if (n.native != Node::None) {
        native_path = (dir / (id + ".native.autocad.dwg")).string();
        if (n.native == Node::Present) test::write_text(*native_path, "DWG-" + n.title);
        if (n.native != Node::OnlyPath) native_platform = "autocad";
      }
      db->with_lock([&](Connection& c) {
        c.prepare("INSERT INTO local_workspace_nodes (id, workspace_id, title, platform, bundle_path, pos_x, pos_y, "
                  "created_at, sidecar_path, sidecar_platform) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
            .bind(1, id)
            .bind(2, workspace)
            .bind(3, n.title)
            .bind(4, n.platform)
            .bind(5, bundle.string())
            .bind(6, n.x)
            .bind(7, n.y)
            .bind(8, fmt::format("2025-01-01T00:00:{:02}.000Z", node_serial))
            .bind(9, native_path)
            .bind(10, native_platform)
            .exec();
      });
    }
  }
  // Titles of the versions a commit was asked for (the scripted refusal too).
  std::vector<std::string> committed_titles() {
    std::vector<std::string> out;
    for (auto& r : backend.requests("POST", kCommit)) out.push_back(title_of(r));
    return out;
  }
  std::vector<std::string> deleted_titles() {
    std::vector<std::string> out;
    for (auto& r : backend.requests("DELETE", kVersion)) out.push_back(title_of(r));
    return out;
  }

  test::TempEnv env;
  std::shared_ptr<StudioDb> db;
  std::string workspace;
  int node_serial = 0;
  std::atomic<int> projects{0};
  // Seconds added to the frozen clock. It is atomic because a route handler may change it while
  // the account code reads it.
  std::atomic<long> clock_offset{0};
  std::function<void(const std::string&)> on_version;
  // Guards titles and native_times, which the route handlers fill while a run is under way.
  std::mutex m;
  std::map<std::string, std::string> titles;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> native_times;
};

TEST_F(Migrate, CopiesEveryNodeAsACommittedVersionAndLeavesTheWorkspaceAlone) {
  add_nodes({{"a", "autocad", 12.5, -12.5, Node::Present}, {"b", std::nullopt, 0.4, 7}, {"c", "rhino", 1, 2}});
  auto nodes_before = ok("local_workspace_nodes", {{"workspaceId", workspace}});
  // While the back end answers, the database must be free for other work.
  on_version = [this](const std::string&) {
    // If the migration held the database lock during its request, this call would wait for the
    // migration while the migration waited for the answer.
    db->with_lock([](Connection& c) { c.prepare("SELECT 1").step(); });
  };

  auto result = migrate();
  EXPECT_EQ(json::write(result),
            R"({"project":{"id":"p1","name":"W"},"migratedCount":3,"failedCount":0,"totalCount":3,"errors":[]})");

  EXPECT_EQ(backend.requests("POST", "/send-mode/projects")[0].body, R"({"name":"W","visibility":"private"})");
  auto models = backend.requests("POST", "/send-mode/projects/*/models");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].path, "/send-mode/projects/p1/models");
  EXPECT_EQ(models[0].body, R"({"name":"W"})");

  auto versions = backend.requests("POST", kVersions);
  ASSERT_EQ(versions.size(), 3u);
  // The position is rounded to whole numbers with halves going away from zero: 12.5 becomes 13.0
  // and -12.5 becomes -13.0. The version starts as a draft, to be published by the later commit.
  EXPECT_EQ(versions[0].body,
            R"({"modelId":"m1","title":"a","sourcePlatform":"autocad","draft":true,)"
            R"("metadata":{"localNodeId":"n1","nodeKind":"received","position":{"x":13.0,"y":-13.0}},)"
            R"("transform":{"sourcePlatform":"autocad","targetPlatform":"autocad","transformType":"autocad_receive",)"
            R"("transport":"mesh_bundle","nativeAttempted":false,"nativeSucceeded":false,"status":"succeeded"}})");
  auto b = versions[1].json();
  EXPECT_EQ(b.at("sourcePlatform").as_string(), "rhino") << "a node without a platform goes as rhino";
  EXPECT_EQ(b.at("transform").at("transformType").as_string(), "rhino_receive");
  // 0.4 rounds down to 0.0, while 7 stays as it is.
  EXPECT_EQ(json::write(b.at("metadata").at("position")), R"({"x":0.0,"y":7.0})");

  auto artifacts = backend.requests("POST", kArtifacts);
  ASSERT_EQ(artifacts.size(), 4u);
  // Node a gives two uploads, the bundle before the native file, and b and c give one each. The
  // bundle is always sent as "bundle.json", but the native file keeps its name on disk.
  struct Want {
    std::string version, kind, platform, file_name, bytes;
  } want[] = {{"v1", "mesh_bundle", "autocad", "bundle.json", R"({"meshes":["a"]})"},
              {"v1", "native_sidecar", "autocad", "n1.native.autocad.dwg", "DWG-a"},
              {"v2", "mesh_bundle", "rhino", "bundle.json", R"({"meshes":["b"]})"},
              {"v3", "mesh_bundle", "rhino", "bundle.json", R"({"meshes":["c"]})"}};
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    auto& r = artifacts[i];
    EXPECT_EQ(r.path, "/send-mode/projects/p1/versions/" + want[i].version + "/artifacts");
    EXPECT_EQ(part(r.body, "kind"), want[i].kind) << i;
    EXPECT_EQ(part(r.body, "platform"), want[i].platform) << i;
    EXPECT_EQ(part(r.body, "fileName"), want[i].file_name) << i;
    EXPECT_NE(r.body.find("filename=\"" + want[i].file_name + "\""), std::string::npos) << i;
    EXPECT_EQ(part(r.body, "file"), want[i].bytes) << i;
  }
  EXPECT_EQ(committed_titles(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(backend.count("DELETE", kVersion), 0u);
  for (auto& r : backend.requests()) EXPECT_EQ(r.header("authorization"), "Bearer acc-1") << r.path;

  // Nothing local changed, and a second run makes a second project.
  EXPECT_EQ(ok("local_workspace_nodes", {{"workspaceId", workspace}}), nodes_before);
  EXPECT_EQ(migrate().at("project").at("id").as_string(), "p2");
}

TEST_F(Migrate, RefusalsBeforeAnyNode) {
  // With a node present, the missing version requests below are due to the refusals and not to an
  // empty workspace.
  add_nodes({{"a"}});
  EXPECT_EQ(migrate_error("bad id"), "invalid local id");
  // This id is well formed but unknown, so it passes the format check and fails at the lookup.
  EXPECT_EQ(migrate_error("a0000000-0000-4000-8000-000000000000"), "로컬 작업공간을 찾을 수 없습니다");
  for (auto& r : backend.requests()) ADD_FAILURE() << r.method << " " << r.path;

  // An id that is not a string, or an answer that is not an object, counts as having no id. The
  // model's failure text includes the body of the answer, while the project's gives the status
  // alone.
  struct Case {
    const char* path;
    FakeResponse answer;
    std::string error;
  } cases[] = {
      {"/send-mode/projects", FakeResponse::text(500, "boom"), "프로젝트 생성 실패 (HTTP 500)"},
      {"/send-mode/projects", FakeResponse::json(200, json::object{{"id", 7}}), "프로젝트 생성 응답에 id가 없습니다"},
      {"/send-mode/projects", FakeResponse::json(200, json::array{}), "프로젝트 생성 응답에 id가 없습니다"},
      {"/send-mode/projects/*/models", FakeResponse::text(429, "later"), "모델 생성 실패 (HTTP 429) - later"},
      {"/send-mode/projects/*/models", FakeResponse::json(200, json::object{}), "모델 생성 응답에 id가 없습니다"},
  };
  for (auto& c : cases) {
    backend.route("POST", c.path, c.answer);
    EXPECT_EQ(migrate_error(workspace), c.error) << c.path;
    // Puts the normal answers back, so that a model case is not stopped earlier by the previous
    // case's broken project route.
    cloud_routes();
  }
  EXPECT_EQ(backend.count("POST", kVersions), 0u);

  // Signed out: nothing is read or sent.
  app.run(auth->sign_out_locally());
  backend.clear_requests();
  EXPECT_EQ(migrate_error(workspace), "클라우드에 올리려면 로그인이 필요합니다");
  // The id is checked before the sign-in, so a malformed one gives the same error when signed out.
  EXPECT_EQ(migrate_error("bad id"), "invalid local id");
  EXPECT_EQ(backend.requests().size(), 0u);
}

TEST_F(Migrate, EachFailedNodeIsALineAndItsDraftIsRemoved) {
  // The first six nodes fail, each at a later or different step, and the last two succeed. This
  // also shows that a failure does not stop the nodes after it.
  add_nodes({{"bundle-missing"},
             {"version-500"},
             {"version-noid"},
             {"bundle-500", "autocad", 0, 0, Node::Present},
             {"native-500", "autocad", 0, 0, Node::Present},
             {"commit-500"},
             {"only-path", "autocad", 0, 0, Node::OnlyPath},
             {"good", "autocad", 0, 0, Node::Present}});
  auto result = migrate();
  EXPECT_EQ(count(result, "migratedCount"), 2);
  EXPECT_EQ(count(result, "failedCount"), 6);
  EXPECT_EQ(count(result, "totalCount"), 8);
  std::vector<std::string> lines;
  for (auto& e : result.at("errors").as_array()) lines.emplace_back(e.as_string());
  ASSERT_EQ(lines.size(), 6u);
  // The lines keep the order of the nodes. The first is only a beginning, because the reason for
  // the failed read follows it.
  const std::string prefixes[] = {
      "bundle-missing: 번들 읽기 실패: ",
      "version-500: 버전 생성 실패 (HTTP 500) - quota 4290 reached",
      "version-noid: 버전 생성 응답에 id가 없습니다",
      "bundle-500: 번들 업로드 실패: 아티팩트 업로드 실패 (HTTP 500) - disk full",
      "native-500: 원본(사이드카) 업로드 실패: 아티팩트 업로드 실패 (HTTP 502) - attempt 3",
      "commit-500: 버전 발행 실패: 버전 발행 실패 (HTTP 500)",
  };
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i];
  // Compared in full to show that the body "nope" is not added to a failed commit, unlike in the
  // upload errors.
  EXPECT_EQ(lines[5], prefixes[5]);

  // A version exists only for nodes whose bundle was read; each failed one is deleted.
  EXPECT_EQ(deleted_titles(), (std::vector<std::string>{"bundle-500", "native-500", "commit-500"}));
  // "commit-500" is listed because its commit was requested, though refused. The nodes that failed
  // earlier never got that far.
  EXPECT_EQ(committed_titles(), (std::vector<std::string>{"commit-500", "only-path", "good"}));
  // The lock comes after the calls above because the title helpers take the same mutex.
  std::lock_guard lock(m);
  EXPECT_EQ(native_times["native-500"].size(), 3u);
  EXPECT_EQ(native_times["only-path"].size(), 0u) << "a path without a platform is no native file";
  EXPECT_EQ(native_times["good"].size(), 1u);
}

TEST_F(Migrate, ANodeWhoseNativeFileIsGoneGoesWithItsBundleAlone) {
  // The row names a native file and its platform, but nothing is on disk. This counts as neither a
  // failed node nor an error line, unlike a missing bundle.
  add_nodes({{"native-missing", "autocad", 0, 0, Node::Missing}, {"after"}});
  auto result = migrate();
  EXPECT_EQ(json::write(result),
            R"({"project":{"id":"p1","name":"W"},"migratedCount":2,"failedCount":0,"totalCount":2,"errors":[]})");
  auto artifacts = backend.requests("POST", kArtifacts);
  ASSERT_EQ(artifacts.size(), 2u);
  EXPECT_EQ(artifacts[0].path, "/send-mode/projects/p1/versions/v1/artifacts");
  EXPECT_EQ(part(artifacts[0].body, "kind"), "mesh_bundle");
  EXPECT_EQ(part(artifacts[0].body, "file"), R"({"meshes":["native-missing"]})");
  EXPECT_EQ(committed_titles(), (std::vector<std::string>{"native-missing", "after"}));
  EXPECT_EQ(backend.count("DELETE", kVersion), 0u);
}

TEST_F(Migrate, OnlyStatus429StopsTheRun) {
  // "version-500" carries "429" in its text but not as its status: the run goes on.
  add_nodes({{"one"}, {"version-500"}, {"three"}, {"bundle-429"}, {"five"}, {"six"}});
  auto result = migrate();
  // "one" and "three" succeed, "version-500" and "bundle-429" fail. "five" and "six" are in
  // neither count, so the two add up to 4 out of a total of 6.
  EXPECT_EQ(count(result, "migratedCount"), 2);
  EXPECT_EQ(count(result, "failedCount"), 2);
  EXPECT_EQ(count(result, "totalCount"), 6);
  ASSERT_EQ(result.at("errors").as_array().size(), 2u);
  EXPECT_EQ(result.at("errors").at(1).as_string(), "bundle-429: 번들 업로드 실패: 아티팩트 업로드 실패 (HTTP 429) - slow down");
  // Even the node that ends the run has its draft removed first.
  EXPECT_EQ(deleted_titles(), std::vector<std::string>{"bundle-429"});
  EXPECT_EQ(backend.count("POST", kVersions), 4u) << "nodes after the 429 are not sent";
}

TEST_F(Migrate, NativeUploadRetriesWithGrowingWaits) {
  add_nodes({{"native-flaky", "autocad", 0, 0, Node::Present}});
  auto result = migrate();
  EXPECT_EQ(count(result, "migratedCount"), 1);
  EXPECT_EQ(result.at("errors").as_array().size(), 0u);
  std::lock_guard lock(m);
  auto& t = native_times["native-flaky"];
  ASSERT_EQ(t.size(), 3u);
  // Only lower bounds are checked, so a slow machine cannot fail the test. The times come from the
  // real clock, not from the frozen one given to the account code.
  EXPECT_GE(t[1] - t[0], 480ms);
  EXPECT_GE(t[2] - t[1], 980ms);
  EXPECT_EQ(backend.count("POST", kArtifacts), 4u) << "the bundle goes once, the native file three times";
}

TEST_F(Migrate, TokenThatExpiresMidRunIsRenewedForTheNextCall) {
  backend.route("POST", "/auth/refresh", FakeResponse::json(200, json::object{{"accessToken", "acc-2"},
                                                                              {"refreshToken", "ref-2"},
                                                                              {"expiresIn", 3600}}));
  // The native file gives the first node two uploads, so the renewed token has to last through
  // several calls of the same node as well as the next node.
  add_nodes({{"one", "autocad", 0, 0, Node::Present}, {"two"}});
  // The first version's creation is the last call made with the first token.
  on_version = [this](const std::string& title) {
    // Moves the clock an hour ahead during the request. The call already under way keeps its
    // token, and the next one has to renew it.
    if (title == "one") clock_offset.store(3600);
  };
  auto result = migrate();
  EXPECT_EQ(count(result, "migratedCount"), 2) << json::write(result);
  // The new token's 3600 seconds count from the moved clock, which then stands still, so one
  // renewal is enough for the rest of the run.
  EXPECT_EQ(backend.count("POST", "/auth/refresh"), 1u);
  std::vector<std::string> bearers;
  for (auto& r : backend.requests())
    if (r.path != "/auth/refresh") bearers.push_back(std::string(r.header("authorization").value_or("")));
  // project, model, version one; then two uploads, commit, version two, upload, commit
  std::vector<std::string> want(3, "Bearer acc-1");
  // resize keeps the first three entries and fills only the six new ones with the second token.
  want.resize(9, "Bearer acc-2");
  EXPECT_EQ(bearers, want);
}

}  // namespace
}  // namespace vq
