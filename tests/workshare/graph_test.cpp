/*
 * Checks how a project graph turns into the preview of its recent-projects row: first the pure key
 * and URL rules, then the job that applies them to the database. The fixture seeds one row with
 * old values, files pictures under a key and an account, and runs the job on a parsed document.
 * Tests then read the row back, so a changed, cleared or untouched column tells what the job did.
 * One test goes through the dispatched command instead, where the job ends on its own time and the
 * row has to be waited for.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/child_process.hpp"
#include "support/test_accounts.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"
#include "workshare/graph.hpp"
#include "workshare/workshare_fixture.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

const std::filesystem::path kFixtures = std::filesystem::path(VELQOR_SOURCE_DIR) / "tests/workshare/graph_fixtures";

json::value fixture(const std::string& file) { return json::parse(test::read_text(kFixtures / file)); }

TEST(GraphKeys, HashVectorsAndKeyForms) {
  // The published FNV-1a vectors.
  struct Hash {
    std::string in;
    std::uint32_t h32;
    std::uint64_t h64;
  };
  for (const auto& c : std::vector<Hash>{{"", 0x811c9dc5u, 0xcbf29ce484222325ULL},
                                         {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cULL},
                                         {"foobar", 0xbf9cf968u, 0x85944171f73967e8ULL}}) {
    EXPECT_EQ(workshare::fnv1a_32(c.in), c.h32) << c.in;
    EXPECT_EQ(workshare::fnv1a_64(c.in), c.h64) << c.in;
  }
  EXPECT_EQ(workshare::derive_thumb_key(""), "cbf29ce4842223256c62272e07bb0142");
  // The key is two 64-bit hashes of the same text, one from the usual start value and one from
  // 0x6c62272e07bb0142. Each is padded to 16 hex digits, so a hash with leading zeros still gives
  // a key of 32 characters.
  EXPECT_EQ(workshare::derive_thumb_key("a"),
            fmt::format("af63dc4c8601ec8c{:016x}", workshare::fnv1a_64("a", 0x6c62272e07bb0142ULL)));
  EXPECT_EQ(workshare::thumbnail_version_key("v1", {}), "v1-rv3-811c9dc5");
  // The suffix is the 32-bit hash of the artifact ids: e40c292c is the table's value for "a".
  EXPECT_EQ(workshare::thumbnail_version_key("v1", {"a"}), "v1-rv3-e40c292c");
  // Of this 60-character id only the first 44 are kept, so every 'z' is dropped; with "-rv3-" and
  // eight hex digits the key has 57 characters.
  const std::string id60 = std::string(44, 'k') + std::string(16, 'z');
  EXPECT_EQ(workshare::thumbnail_version_key(id60, {"a"}), std::string(44, 'k') + "-rv3-e40c292c");
}

TEST(GraphKeys, PreviewUrlRule) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The prefix is 22 characters, so the whole URL is exactly 524,288 long and passes; one more 'A'
  // is refused.
  const std::string big_data = "data:image/png;base64," + std::string(524'288 - 22, 'A');
  // 8 + 2040 = 2048 characters, the longest link that passes.
  const std::string long_link = "https://" + std::string(2040, 'h');
  // Blanks around the URL are trimmed before the rule is applied, and schemes are matched by case.
  const std::vector<Case> cases = {
      {" https://a.b/c.png\n", "https://a.b/c.png"},
      {"asset://x", "asset://x"},
      {"data:image/png;base64,AA\n", "data:image/png;base64,AA"},
      {big_data, big_data},
      {big_data + "A", std::nullopt},
      {long_link, long_link},
      {long_link + "h", std::nullopt},
      {"https:/", std::nullopt},
      {"http://a.b/c.png", std::nullopt},
      {"DATA:IMAGE/png;base64,AA", std::nullopt},
      {"HTTPS://a.b/c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(workshare::normalize_preview_url(c.in), c.out) << c.in.substr(0, 40);
}

class Graph : public test::WorkshareFixture {
 protected:
  // Members are initialised in the order they are declared: source reads account and owner is
  // taken from source, so keep the three in this order.
  const std::string account = std::string(32, 'a');
  std::shared_ptr<test::EndingAccount> source = std::make_shared<test::EndingAccount>(account);
  // The handle the command took; end_session() signs it out.
  AccountHandle owner = test::handle_of(source);
  void end_session() { source->end(); }
  void SetUp() override {
    sql("INSERT INTO workshare_recent_projects (account, id, name, updated_at, preview_thumbnail_url, "
        "preview_thumb_key) VALUES ('" + account + "', 'p1', 'P', 't', 'data:image/png;base64,OLD', 'old-key')");
  }
  // The parameter hides the member of the same name; left empty, it means the fixture's own
  // account.
  void store(const std::string& key, const std::string& text, const std::string& owner = "") {
    auto dir = env.studio_dir() / "workshare-thumbs";
    std::filesystem::create_directories(dir);
    test::write_text(workshare::thumb_file(dir, test::handle_of(owner.empty() ? account : owner), key), text);
  }
  // Runs the job to its end on the calling thread, so a test may read the row straight after.
  void job(const json::value& document) {
    workshare::build_workshare_graph(document, *db, this->owner, "p1");
  }
};

// Each fixture file gives its key; the UI's port of the key rule reads the
// same files and keys.
TEST_F(Graph, FixturesGiveTheirKeys) {
  auto cases = fixture("cases.json");
  for (const auto& c : cases.as_array()) {
    const auto& o = c.as_object();
    auto file = std::string(o.at("file").as_string());
    SCOPED_TRACE(file);
    job(fixture(file));
    auto r = row("p1");
    ASSERT_TRUE(r);
    if (o.at("key").is_null()) {
      EXPECT_EQ(r->preview_thumb_key, std::nullopt);
    } else {
      EXPECT_EQ(r->preview_thumb_key, std::string(o.at("key").as_string()));
    }
    // The row started with a picture, so null here shows that the job clears a stale URL and does
    // not just leave it.
    EXPECT_EQ(r->preview_thumbnail_url, std::nullopt) << "nothing stored under the key";
  }
}

TEST_F(Graph, StoredPicturesAreTakenByTheirRule) {
  const auto doc = fixture("digit.json");
  const std::string key = "v-new-rv3-8c2c24bc";
  // 22 + 524,288 bytes: the limit counts the prefix too, so this is 22 over.
  const std::string big = "data:image/png;base64," + std::string(524'288, 'A');
  struct Case {
    std::string what;
    std::optional<std::string> stored;  // nothing: no file
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt},
      {"a trailing LF is trimmed", "data:image/png;base64,AA\n", "data:image/png;base64,AA"},
      {"capital prefix", "DATA:IMAGE/png;base64,AA", std::nullopt},
      {"leading blank", " data:image/png;base64,AA", std::nullopt},
      {"not UTF-8", "data:image/png;base64,\xff", std::nullopt},
      {"over 524,288 bytes: the key only", big, std::nullopt},
      {"exactly the prefix", "data:image/", "data:image/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The key is the same for each case, so a file left by the one before would answer for the
    // next.
    std::filesystem::remove_all(env.studio_dir() / "workshare-thumbs");
    if (c.stored) store(key, *c.stored);
    job(doc);
    auto r = row("p1");
    EXPECT_EQ(r->preview_thumb_key, key);
    EXPECT_EQ(r->preview_thumbnail_url, c.url);
  }
}

TEST_F(Graph, AChainOfMergesDoesNotExhaustTheStack) {
  // Each merge points to the next version and only the last has an artifact, so a walk that
  // recursed per version would go 100,000 calls deep.
  constexpr int kChain = 100'000;
  json::array versions;
  for (int i = 0; i < kChain; ++i)
    versions.emplace_back(json::object{{"id", fmt::format("m{}", i)},
                                       {"createdAt", i == 0 ? "2" : "1"},
                                       {"parentVersionId", fmt::format("m{}", i + 1)},
                                       {"metadata", json::object{{"nodeKind", "merge"}}}});
  versions.emplace_back(json::object{
      {"id", fmt::format("m{}", kChain)},
      {"createdAt", "0"},
      {"artifacts", json::array{json::object{{"kind", "mesh_bundle"}, {"id", "a"}}}}});
  json::value doc = json::object{{"models", json::array{json::object{{"versions", std::move(versions)}}}}};
  job(doc);
  // The id comes from m0, the newest by createdAt, and the hash from artifact "a" at the far end
  // of the chain.
  EXPECT_EQ(row("p1")->preview_thumb_key, "m0-rv3-e40c292c");
}

TEST_F(Graph, TheCommandAnswersAndTheJobFillsTheRow) {
  sign_in();
  // The command runs for the signed-in account, so the seeded row is moved to it; otherwise the
  // job would find no row to fill.
  sql("UPDATE workshare_recent_projects SET account = '" + account_key() + "'");
  auto doc = fixture("merge.json");
  store("mg-rv3-9660c2a5", "data:image/jpeg;base64,MG", account_key());
  backend.route("GET", "/send-mode/projects/p1/graph", FakeResponse::json(200, doc));
  log::Capture logged;
  EXPECT_EQ(call("workshare_graph", {{"projectId", "p1"}}), json::write(doc));
  EXPECT_TRUE(test::wait_until([&] { return row("p1")->preview_thumb_key == "mg-rv3-9660c2a5"; }, 5s));
  // Read without a second wait: this relies on the key and the URL being written together.
  EXPECT_EQ(row("p1")->preview_thumbnail_url, "data:image/jpeg;base64,MG");

  // A project without a row: nothing changes and nothing is logged.
  backend.route("GET", "/send-mode/projects/p2/graph", FakeResponse::json(200, doc));
  EXPECT_EQ(call("workshare_graph", {{"projectId", "p2"}}), json::write(doc));

  // A failed fetch starts no job.
  backend.route("GET", "/send-mode/projects/p1/graph", FakeResponse::json(500, json::object{{"e", 1}}));
  sql("UPDATE workshare_recent_projects SET preview_thumb_key = 'kept'");
  EXPECT_EQ(call("workshare_graph", {{"projectId", "p1"}}), "ERR:그래프 조회 실패 (HTTP 500)");
  // A job that must not start gives nothing to wait for, so one started by mistake gets this time
  // to overwrite 'kept'.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(row("p1")->preview_thumb_key, "kept");
  EXPECT_TRUE(logged.lines().empty()) << logged.joined();
  EXPECT_EQ(rows().size(), 1u);
}

// The preview goes into the row of the account that fetched the graph, from
// that account's stored pictures; a graph that outlived its session writes
// nothing.
TEST_F(Graph, TheJobWritesItsAccountsRowAlone) {
  const std::string other(32, 'b');
  // Same project id under another account: an update that matched by id alone would change both
  // rows.
  sql("INSERT INTO workshare_recent_projects (account, id, name, updated_at) VALUES ('" + other + "', 'p1', 'P', 't')");
  store("v-new-rv3-8c2c24bc", "data:image/png;base64,THEIRS", other);
  job(fixture("digit.json"));
  for (const auto& r : rows()) {
    EXPECT_EQ(r.preview_thumb_key, r.account == account ? std::optional<std::string>("v-new-rv3-8c2c24bc") : std::nullopt);
    EXPECT_EQ(r.preview_thumbnail_url, std::nullopt) << "no picture of this account";
  }
  sql("UPDATE workshare_recent_projects SET preview_thumb_key = 'kept'");
  end_session();
  job(fixture("digit.json"));
  for (const auto& r : rows()) EXPECT_EQ(r.preview_thumb_key, "kept");
}

TEST_F(Graph, AFailedUpdateIsLogged) {
  // A temporary trigger is seen only by the connection that made it, so sql() and the job must
  // share one. ABORT undoes the update and its text becomes the database error.
  sql("CREATE TEMP TRIGGER no_preview BEFORE UPDATE ON workshare_recent_projects "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  log::Capture logged;
  // The job must not throw here: the failure ends as one log line and the row keeps its old key.
  job(fixture("digit.json"));
  EXPECT_EQ(logged.lines(), std::vector<std::string>{"[workshare] recent preview sync failed: disk says no"});
  EXPECT_EQ(row("p1")->preview_thumb_key, "old-key");
}

}  // namespace
}  // namespace vq
