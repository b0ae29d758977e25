// Every store of the studio is either an account's or the machine's: each
// table of studio.db has the account in its rows or is the machine's for a
// reason named here, and so is every file and folder the studio writes in
// its data folder, after a start that wrote one of each kind. A new table or
// folder that is in neither list fails. Everything the studio writes there is
// the user's alone: files 0600, folders 0700.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "app/db.hpp"
#include "auth/auth_fixture.hpp"
#include "studio/setup.hpp"
#include "support/fake_workshare.hpp"
#include "support/image_fixtures.hpp"
#include "support/setup_options.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;
using test::FakeResponse;

// The machine's tables, each with why it is no account's.
const std::map<std::string, std::string> kMachineTables = {
    {"software_documents", "the drawings' identities: a drawing on this machine is one drawing whoever signs in"},
    {"local_workspaces", "local workspaces: CAD selections kept on this machine, without the back end"},
    {"local_workspace_nodes", "the nodes of the local workspaces"},
    {"workshare_send_targets", "what the last transfer placed in a drawing on this machine, to replace it"},
    {"recipe_registry", "made by the schema; nothing reads or writes it"},
    {"recipe_cache_refs", "made by the schema; nothing reads or writes it"},
    {"workshare_notes", "rows of an early version; nothing writes or reads them, one goes by its id"},
    {"workshare_groups", "rows of an early version; nothing writes or reads them, one goes by its id"},
    {"earlier_version_adoption",
     "whether this machine's data of before accounts was adopted (once, by the account it names, which alone is "
     "told)"},
};

TEST(Stores, EveryTableIsAnAccountsOrTheMachines) {
  test::TempEnv env;
  auto db = test::open_test_db();
  auto tables = db->with_lock([](Connection& c) {
    std::map<std::string, bool> out;  // table -> has an account column that cannot be null
    auto st = c.prepare(
        "SELECT m.name, EXISTS(SELECT 1 FROM pragma_table_info(m.name) AS p WHERE p.name = 'account' AND p.\"notnull\" "
        "= 1) FROM sqlite_master AS m WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%'");
    while (st.step()) out[st.text(0)] = st.int64(1) != 0;
    return out;
  });
  std::set<std::string> accounts;
  for (const auto& [table, keyed] : tables) {
    if (keyed) {
      accounts.insert(table);
      EXPECT_FALSE(kMachineTables.contains(table)) << table << " is listed as the machine's but keeps accounts";
    } else {
      EXPECT_TRUE(kMachineTables.contains(table)) << "table " << table << " is neither an account's nor the machine's";
    }
  }
  for (const auto& [table, why] : kMachineTables) EXPECT_TRUE(tables.contains(table)) << table << " is gone";
  EXPECT_EQ(accounts, (std::set<std::string>{"community_prompts_cache", "prompt_templates", "render_history",
                                             "render_sessions", "software_sessions", "workshare_recent_projects"}));
}

// A kind of file or folder in the studio data folder, by its first name.
struct Kind {
  std::string why;
  // For an account's kind: whether this file (its path under the folder)
  // is the signed-in account's; nothing for the machine's.
  std::function<bool(const std::string& name)> of_account;
};

class StoresOnDisk : public ::testing::Test {
 protected:
  test::TempEnv env;
  test::FakeBackend backend;
  test::FakeWorkshare store{backend};
  test::AppFixture f;
  std::string key;  // the signed-in account's

  StoresOnDisk() { env.set("VELQOR_API_URL", backend.base_url()); }
  ~StoresOnDisk() override { handle_exit(f.app()); }

  std::string call(std::string_view command, json::object args = {}) {
    auto r = f.invoke(command_table(), command, std::move(args));
    return r.ok ? (r.is_binary() ? "BIN" : json::write(r.as_json())) : "ERR:" + r.error;
  }
  // Whether a render node of that id is the account's.
  bool account_node(const std::string& id) {
    auto db = f.app()->try_state<StudioDb>();
    return db->with_lock([&](Connection& c) {
      auto st = c.prepare("SELECT 1 FROM render_history WHERE id = ?1 AND account = ?2");
      st.bind(1, id).bind(2, key);
      return st.step();
    });
  }
  static std::string stem(const std::string& name) { return name.substr(0, name.find('.')); }
};

TEST_F(StoresOnDisk, EveryFileTheStudioWritesIsAnAccountsOrTheMachines) {
  ASSERT_EQ(setup_app(f.app(), test::quiet_setup_options()), std::nullopt);
  const std::string picture = test::picture_data_url("image/png", test::png_bytes(test::Raster::gradient(20, 14)));
  backend.route("POST", "/auth/login",
                FakeResponse::json(200, json::object{{"user", test::user_json("ua", "a@example.com")},
                                                     {"tokens", test::tokens_json("acc-ua", "ref-ua")}}));
  store.add_private({{"id", "pa"}, {"name", "가 설계"}, {"thumbnailUrl", picture}}, "acc-ua");
  store.add_artifact("art-a", R"({"version":1,"curves":[]})", "acc-ua");
  ASSERT_EQ(call("auth_login", {{"email", "a@example.com"}, {"password", "pw"}}).substr(0, 4), "{\"lo");
  key = f.app()->try_state<auth::AuthService>()->account().key;

  // One of each kind the studio writes: the account's work and caches, and
  // the machine's own.
  auto node = json::parse(call("rendering_source_create", {{"image", picture},
                                                           {"origin", "upload"},
                                                           {"viewState", json::object{{"viewName", "3D"}}}}));
  ASSERT_TRUE(node.is_object()) << json::write(node);
  const std::string id(json::view(node.at("id").as_string()));
  EXPECT_FALSE(call("rendering_thumbnail", {{"id", id}}).starts_with("ERR:"));
  EXPECT_EQ(call("critic_capture_write", {{"id", "cmp-1"}, {"image", picture}}), "null");
  EXPECT_FALSE(call("workshare_projects").starts_with("ERR:"));
  auto recent = json::parse(call("projects_list_recent"));
  for (const auto& card : recent.as_array()) {
    if (!card.at("thumbnailUrl").is_string()) continue;
    EXPECT_FALSE(call("picture_page", {{"ref", card.at("thumbnailUrl")}, {"width", 16}, {"height", 16}})
                     .starts_with("ERR:"));
  }
  EXPECT_EQ(call("workshare_thumb_put", {{"versionId", "v1-rv3-0000abcd"}, {"dataUrl", picture}}), "null");
  EXPECT_EQ(call("workshare_artifact_bytes", {{"artifactId", "art-a"}}), "BIN");
  EXPECT_FALSE(call("software_native_export_path").starts_with("ERR:"));
  EXPECT_FALSE(call("mcp_scripts_set", {{"platform", "autocad"}, {"enabled", true}}).starts_with("ERR:"));

  const std::map<std::string, Kind> kinds = {
      {"studio.db", {"the tables: each an account's or the machine's (above)", nullptr}},
      {"studio.db-wal", {"the database's journal", nullptr}},
      {"studio.db-shm", {"the database's shared memory", nullptr}},
      {"rendering-images", {"", [&](const std::string& n) { return account_node(stem(n)); }}},
      {"render-thumbs", {"", [&](const std::string& n) { return account_node(stem(n)); }}},
      {"critic-captures", {"", [&](const std::string& n) { return n.starts_with(key + "."); }}},
      {"workshare-thumbs", {"", [&](const std::string& n) { return n.starts_with(key + "-"); }}},
      {"workshare-bundle-cache", {"", [&](const std::string& n) { return n.starts_with(key + "."); }}},
      // Named by a hash over the account's key: found by no other account.
      {"pictures", {"", [](const std::string&) { return true; }}},
      {"community-images", {"", [](const std::string&) { return true; }}},
      // The references of the session signed in, swept at its end.
      {"picture-sources", {"", [](const std::string&) { return true; }}},
      {"bridge.json", {"the CAD bridge's state, read by the plug-ins on this machine", nullptr}},
      {"mcp-control.json", {"the local control API's address for outside AI clients on this machine", nullptr}},
      {"mcp-settings.json", {"whether outside AI clients may run scripts in the CAD programs here (a setting)", nullptr}},
      {"pipes", {"the plug-ins' local sockets", nullptr}},
      {"instance", {"the lock that keeps one studio running for this user", nullptr}},
      {"native-export", {"files the CAD plug-ins exported on this machine", nullptr}},
      {"local-workshare", {"local workspaces: CAD selections kept on this machine", nullptr}},
  };
  const auto root = env.studio_dir();
  std::set<std::string> seen;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto relative = stdfs::relative(it->path(), root);
    const std::string top = relative.begin()->string();
    const std::string name = it->path().filename().string();
    struct ::stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    const unsigned mode = st.st_mode & 0777;
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(mode, 0700u) << relative << " is a folder others can read";
    } else if (!S_ISSOCK(st.st_mode)) {
      EXPECT_EQ(mode, 0600u) << relative << " is a file others can read";
    }
    auto kind = kinds.find(top);
    if (kind == kinds.end()) {
      ADD_FAILURE() << relative << " is neither an account's nor the machine's";
      continue;
    }
    seen.insert(top);
    if (kind->second.of_account && relative != top && S_ISREG(st.st_mode)) {
      EXPECT_TRUE(kind->second.of_account(name)) << relative << " is not the signed-in account's";
    }
  }
  // The start wrote one of each kind the scenario reaches.
  for (const char* written : {"studio.db", "rendering-images", "render-thumbs", "critic-captures", "workshare-thumbs",
                              "workshare-bundle-cache", "pictures", "bridge.json", "mcp-settings.json", "native-export"})
    EXPECT_TRUE(seen.contains(written)) << written;
}

}  // namespace
}  // namespace vq
