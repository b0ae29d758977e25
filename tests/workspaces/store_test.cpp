/*
 * Runs the local workspace and node commands by name through the command table, and checks the
 * JSON or error text they return as well as the rows and files they leave behind. A fixture gives
 * each test its own database, app and save dialog, and the tests keep pointers to the database and
 * dialog so they can alter rows or read dialog requests behind the commands' backs. Workspaces are
 * created through the commands, while node rows and their files are planted directly, so a node
 * always needs a workspace id first. Later steps in a test often build on rows and files left by
 * earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include "app/db.hpp"
#include "studio/setup.hpp"
#include "workspaces/store.hpp"
#include "support/studio_db.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_save_dialog.hpp"
#include "support/fake_backend.hpp"
#include "support/memory_probe.hpp"
#include "support/temp_env.hpp"
#include "transfer/bundle_text.hpp"
#include "util/gzip.hpp"

namespace vq {
namespace {

class LocalWorkshare : public ::testing::Test {
 protected:
  // The database and dialog must be registered before the first call, since the commands run
  // against the app that holds them. The dialog is registered under its interface type,
  // platform::SaveDialog, not as the fake.
  void SetUp() override {
    db = test::open_test_db();
    f.app()->manage(db);
    f.app()->manage<platform::SaveDialog>(dialog);
  }

  Outcome call(std::string_view name, json::object args = {}) { return f.invoke(command_table(), name, std::move(args)); }
  // A failed command is recorded with its error text but does not stop the test, because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  json::value ok(std::string_view name, json::object args = {}) {
    auto o = call(name, std::move(args));
    EXPECT_TRUE(o.ok) << name << ": " << o.error;
    return o.as_json();
  }
  std::string err(std::string_view name, json::object args = {}) {
    auto o = call(name, std::move(args));
    EXPECT_FALSE(o.ok) << name;
    return o.error;
  }
  // Inserts a node row with files in the workspace folder, as a receive would.
  std::filesystem::path add_node(const std::string& ws, const std::string& id, const std::string& created,
                                 const std::string& bundle, std::optional<std::string> sidecar = std::nullopt) {
    // The folder comes from the same function that the delete tests use to look for leftovers, so
    // both sides agree on the location.
    auto dir = workspaces::build_local_node_paths(ws);
    std::filesystem::create_directories(dir);
    auto bundle_path = dir / (id + ".bundle.json");
    test::write_text(bundle_path, bundle);
    std::optional<std::string> sidecar_path;
    if (sidecar) {
      // Tests rebuild this file name by hand, for example "a.native.autocad.dwg", so the suffix
      // must stay in step with them.
      sidecar_path = (dir / (id + ".native.autocad.dwg")).string();
      test::write_text(*sidecar_path, *sidecar);
    }
    // The position 12, 40.5 is fixed here and checked as JSON text by the node list test. Without
    // a sidecar both sidecar columns are bound as NULL.
    db->with_lock([&](Connection& c) {
      c.prepare("INSERT INTO local_workspace_nodes (id, workspace_id, title, platform, bundle_path, pos_x, pos_y, "
                "created_at, sidecar_path, sidecar_platform) VALUES (?1, ?2, 'n', 'autocad', ?3, 12, 40.5, ?4, ?5, ?6)")
          .bind(1, id)
          .bind(2, ws)
          .bind(3, bundle_path.string())
          .bind(4, created)
          .bind(5, sidecar_path)
          .bind(6, sidecar ? std::optional<std::string>("autocad") : std::nullopt)
          .exec();
    });
    return bundle_path;
  }

  // Members are built in declaration order and destroyed in reverse, so the environment exists
  // before the app fixture and outlives it.
  test::TempEnv env;
  test::AppFixture f;
  std::shared_ptr<StudioDb> db;
  // With no answer set, a download that reaches the dialog returns null; a test sets a path in
  // answer to let the save go ahead.
  std::shared_ptr<test::FakeSaveDialog> dialog = std::make_shared<test::FakeSaveDialog>();
};

TEST_F(LocalWorkshare, IdAndNameRules) {
  // 64 characters is the longest id accepted; the 65 in the list below is the first length
  // refused.
  EXPECT_NO_THROW(workspaces::validate_local_id(std::string(64, 'a')));
  EXPECT_NO_THROW(workspaces::validate_local_id("A-z_09"));
  // Ids are refused, not trimmed: " a" fails here, while a name with outer spaces is accepted
  // further down. The name "x" is valid, so only the id can cause the error.
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a b"), std::string(" a"),
                          std::string("a.b"), std::string("a/b"), std::string("가")}) {
    auto e = err("local_workspace_rename", {{"id", bad}, {"name", "x"}});
    EXPECT_EQ(e, "invalid local id") << bad;
  }
  // This syllable takes three bytes in UTF-8, so 160 of them make 480 bytes. Accepting that shows
  // the limit counts characters, not bytes.
  std::string k160, k161;
  for (int i = 0; i < 160; ++i) k160 += "가";
  k161 = k160 + "가";
  auto created = ok("local_workspace_create", {{"name", k160}});
  EXPECT_EQ(created.at("name").as_string(), k160);
  // Three spaces are within 160 characters yet refused, so the length is judged after trimming.
  for (std::string bad : {k161, std::string("   "), std::string()})
    EXPECT_EQ(err("local_workspace_create", {{"name", bad}}), "작업공간 이름은 1~160자여야 합니다");
  auto trimmed = ok("local_workspace_create", {{"name", "  도면 모음  "}});
  EXPECT_EQ(trimmed.at("name").as_string(), "도면 모음");
  EXPECT_EQ(trimmed.at("createdAt"), trimmed.at("updatedAt"));
  // The form is that of "2025-01-01T00:00:00.000Z": 10 for the date, 1 for T, 12 for the time with
  // milliseconds and 1 for Z.
  EXPECT_EQ(trimmed.at("createdAt").as_string().size(), 24u);
}

TEST_F(LocalWorkshare, ListRenameAndUnknownIds) {
  EXPECT_EQ(json::write(ok("local_workspaces_list")), "[]");
  auto a = ok("local_workspace_create", {{"name", "A"}});
  // Timestamps carry milliseconds, so without a pause two changes could share one and leave the
  // order undecided.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto b = ok("local_workspace_create", {{"name", "B"}});
  auto list = ok("local_workspaces_list").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), b.at("id"));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_TRUE(ok("local_workspace_rename", {{"id", a.at("id")}, {"name", " A2 "}}).is_null());
  list = ok("local_workspaces_list").as_array();
  // The rename moves A ahead of the newer B, so the list is sorted by last update and not by
  // creation.
  EXPECT_EQ(list[0].at("id"), a.at("id"));
  EXPECT_EQ(list[0].at("name").as_string(), "A2");
  // A well-formed id that matches nothing is no error here: rename and delete return null and the
  // node list is empty.
  EXPECT_TRUE(ok("local_workspace_rename", {{"id", "unknown"}, {"name", "x"}}).is_null());
  EXPECT_TRUE(ok("local_workspace_delete", {{"id", "unknown"}}).is_null());
  EXPECT_EQ(json::write(ok("local_workspace_nodes", {{"workspaceId", "unknown"}})), "[]");
}

TEST_F(LocalWorkshare, NodesReadInOrderWithNullsAndIntegerPositions) {
  auto ws = ok("local_workspace_create", {{"name", "W"}}).at("id").as_string();
  std::string w(ws.data(), ws.size());
  // The later node is inserted first, so finding n1 at index 0 proves the order comes from
  // created_at and not from insertion.
  add_node(w, "n2", "2025-01-02T00:00:00.000Z", "{}");
  add_node(w, "n1", "2025-01-01T00:00:00.000Z", "{}", "DWG");
  db->with_lock([](Connection& c) {
    c.exec("UPDATE local_workspace_nodes SET platform = NULL WHERE id = 'n2'");
  });
  auto nodes = ok("local_workspace_nodes", {{"workspaceId", w}}).as_array();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].at("id").as_string(), "n1");
  auto n2 = json::write(nodes[1]);
  EXPECT_NE(n2.find(R"("platform":null)"), std::string::npos) << n2;
  // A whole number must keep its decimal point: 12 is written as 12.0.
  EXPECT_NE(n2.find(R"("posX":12.0,"posY":40.5)"), std::string::npos) << n2;
  EXPECT_NE(n2.find(R"("sidecarPath":null,"sidecarPlatform":null)"), std::string::npos) << n2;
  // A stored infinity (another hand wrote the store) has no JSON number: null.
  db->with_lock([](Connection& c) {
    // 1e999 is beyond the range of a double, so SQLite turns it into infinity; both signs are
    // covered.
    c.exec("UPDATE local_workspace_nodes SET pos_x = 1e999, pos_y = -1e999 WHERE id = 'n1'");
  });
  auto n1 = ok("local_workspace_nodes", {{"workspaceId", w}}).as_array().at(0);
  EXPECT_TRUE(n1.at("posX").is_null());
  EXPECT_TRUE(n1.at("posY").is_null());

  EXPECT_EQ(err("local_node_update_position", {{"id", "bad id"}, {"x", 1}, {"y", 2}}), "invalid local id");
  // One coordinate is a fraction and the other a whole JSON number; both must be accepted.
  EXPECT_TRUE(ok("local_node_update_position", {{"id", "n2"}, {"x", 5.5}, {"y", -3}}).is_null());
  nodes = ok("local_workspace_nodes", {{"workspaceId", w}}).as_array();
  EXPECT_EQ(nodes[1].at("posX").as_double(), 5.5);
}

TEST_F(LocalWorkshare, BundleReadsPlainAndGzipAndReportsMissingFiles) {
  auto w = std::string(ok("local_workspace_create", {{"name", "W"}}).at("id").as_string());
  auto plain = add_node(w, "p", "2025-01-01T00:00:00.000Z", R"({"meshes":[]})");
  EXPECT_EQ(ok("local_node_bundle", {{"id", "p"}}).as_string(), R"({"meshes":[]})");

  std::string src = R"({"gz":true})";
  // The compressed bytes sit under the same .bundle.json ending as plain text, so the command has
  // to tell the two apart by content.
  auto gzip_path = add_node(w, "g", "2025-01-02T00:00:00.000Z", gzip::compress(src));
  EXPECT_EQ(ok("local_node_bundle", {{"id", "g"}}).as_string(), src);

  std::filesystem::remove(plain);
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(err("local_node_bundle", {{"id", "p"}}).rfind("번들 읽기 실패: ", 0), 0u);
  EXPECT_EQ(err("local_node_bundle", {{"id", "nope"}}), "노드를 찾을 수 없습니다");
}

TEST_F(LocalWorkshare, SidecarDownloadGoesThroughTheDialog) {
  auto w = std::string(ok("local_workspace_create", {{"name", "W"}}).at("id").as_string());
  add_node(w, "plain", "2025-01-01T00:00:00.000Z", "{}");
  add_node(w, "dwg", "2025-01-02T00:00:00.000Z", "{}", "DWG-BYTES");

  EXPECT_EQ(err("local_node_sidecar_download", {{"id", "plain"}, {"fileName", "a.dwg"}}),
            "이 노드에는 원본 CAD 파일이 없습니다");
  EXPECT_TRUE(dialog->requests().empty()) << "no dialog before a failure";
  EXPECT_EQ(err("local_node_sidecar_download", {{"id", "none"}, {"fileName", "a.dwg"}}), "노드를 찾을 수 없습니다");

  // "///" leaves no usable file name, so the default becomes sidecar.dat. The dialog has no answer
  // yet, so the result is null.
  EXPECT_TRUE(ok("local_node_sidecar_download", {{"id", "dwg"}, {"fileName", "///"}}).is_null());
  ASSERT_EQ(dialog->requests().size(), 1u);
  EXPECT_EQ(dialog->requests()[0].default_name, "sidecar.dat");
  EXPECT_EQ(dialog->requests()[0].filter_label, "DAT");

  auto target = env.root() / "saved.dwg";
  dialog->answer = target;
  auto saved = ok("local_node_sidecar_download", {{"id", "dwg"}, {"fileName", "도면.dwg"}});
  // The filter label is the upper-case extension of the requested name: .dwg gives DWG, as .dat
  // gave DAT above.
  EXPECT_EQ(dialog->requests()[1].filter_label, "DWG");
  EXPECT_EQ(saved.at("bytes").to_number<std::uint64_t>(), 9u);
  EXPECT_EQ(test::read_text(target), "DWG-BYTES");
}

// A node's files were written by a plug-in: each is read no further than its
// bound, and one past it fails with its text before any dialog opens.
TEST_F(LocalWorkshare, NodeFilesAreReadWithinTheirBound) {
  auto w = std::string(ok("local_workspace_create", {{"name", "W"}}).at("id").as_string());
  auto bundle = add_node(w, "big", "2025-01-01T00:00:00.000Z", "{}", "DWG-BYTES");
  const auto sidecar = bundle.parent_path() / "big.native.autocad.dwg";
  struct Case {
    std::filesystem::path file;
    std::string command;
    std::string error;
    std::uint64_t bound;
  };
  const std::vector<Case> cases = {
      {bundle, "local_node_bundle", kBundleTooLarge, kMaxBundleBytes},
      {sidecar, "local_node_sidecar_download", kSidecarTooLarge, kMaxSidecarBytes},
  };
  // An answer is ready, so a dialog opened by mistake would lead to a saved file, which the last
  // check would catch.
  dialog->answer = env.root() / "saved.dwg";
  for (const auto& c : cases) {
    std::filesystem::resize_file(c.file, test::kLyingBodyBytes);  // sparse: no disk taken
    // The peak is reset just before the call, so the peak less the current figure is the growth
    // caused by this command.
    ASSERT_TRUE(test::reset_peak_rss());
    const std::size_t before = test::current_rss_bytes();
    EXPECT_EQ(err(c.command, {{"id", "big"}, {"fileName", "a.dwg"}}), c.error) << c.command;
    if (test::kResidentFiguresHold) {
      // Growth may reach one and a half times the bound, which leaves room for overhead beyond the
      // bytes read.
      EXPECT_LT(test::peak_rss_bytes() - before, c.bound * 3 / 2) << c.command;
    }
    // Makes the file small again, so each case has just one oversized file.
    test::write_text(c.file, "{}");
  }
  EXPECT_TRUE(dialog->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(env.root() / "saved.dwg"));
}

TEST_F(LocalWorkshare, DeletesRemoveRowsThenOnlyTheirOwnFiles) {
  auto w = std::string(ok("local_workspace_create", {{"name", "W"}}).at("id").as_string());
  auto b1 = add_node(w, "a", "2025-01-01T00:00:00.000Z", "{}", "DWG");
  auto b2 = add_node(w, "b", "2025-01-02T00:00:00.000Z", "{}");
  auto folder = workspaces::build_local_node_paths(w);

  EXPECT_TRUE(ok("local_node_delete", {{"id", "a"}}).is_null());
  EXPECT_FALSE(std::filesystem::exists(b1));
  EXPECT_FALSE(std::filesystem::exists(folder / "a.native.autocad.dwg"));
  EXPECT_TRUE(std::filesystem::exists(b2));

  // A row pointing outside the workspace folder never gets that file removed,
  // by a node delete or by a workspace delete.
  auto outside = env.root() / "precious.txt";
  test::write_text(outside, "keep");
  add_node(w, "c", "2025-01-03T00:00:00.000Z", "{}");
  db->with_lock([&](Connection& c) {
    c.prepare("UPDATE local_workspace_nodes SET bundle_path = ?1 WHERE id = 'c'").bind(1, outside.string()).exec();
  });
  EXPECT_TRUE(ok("local_node_delete", {{"id", "c"}}).is_null());
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(folder)) << "a node delete keeps the workspace folder";
  // Node b now has its bundle inside the folder and its sidecar outside. The workspace delete must
  // remove the first and spare the second, so the choice is made for each path and not for each
  // node.
  db->with_lock([&](Connection& c) {
    c.prepare("UPDATE local_workspace_nodes SET sidecar_path = ?1 WHERE id = 'b'").bind(1, outside.string()).exec();
  });
  test::write_text(folder / "extra.txt", "user file");
  EXPECT_TRUE(ok("local_workspace_delete", {{"id", w}}).is_null());
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(b2));
  EXPECT_TRUE(std::filesystem::exists(folder / "extra.txt")) << "a folder with other files stays";
  EXPECT_EQ(json::write(ok("local_workspace_nodes", {{"workspaceId", w}})), "[]");
  EXPECT_EQ(json::write(ok("local_workspaces_list")), "[]");

  // An emptied folder goes; files already gone are no error.
  auto w2 = std::string(ok("local_workspace_create", {{"name", "W2"}}).at("id").as_string());
  auto gone = add_node(w2, "c", "2025-01-01T00:00:00.000Z", "{}");
  // Leaves a row whose file is missing and an empty folder, so the delete has to get past the
  // first and still remove the second.
  std::filesystem::remove(gone);
  EXPECT_TRUE(ok("local_workspace_delete", {{"id", w2}}).is_null());
  EXPECT_FALSE(std::filesystem::exists(workspaces::build_local_node_paths(w2)));
}

TEST_F(LocalWorkshare, DeletesWithoutADataFolderTouchNothing) {
  auto w = std::string(ok("local_workspace_create", {{"name", "W"}}).at("id").as_string());
  // The node has to be planted while the environment is intact, because add_node needs the data
  // folder too.
  auto bundle = add_node(w, "a", "2025-01-01T00:00:00.000Z", "{}", "DWG");
  auto native = bundle.parent_path() / "a.native.autocad.dwg";
  env.set("APPDATA", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // The folder is resolved before any row is deleted: the error comes back and the counts below
  // are still 1. The two list commands go on working without a data folder.
  EXPECT_EQ(err("local_node_delete", {{"id", "a"}}), "APPDATA not set");
  EXPECT_EQ(err("local_workspace_delete", {{"id", w}}), "APPDATA not set");
  EXPECT_EQ(ok("local_workspace_nodes", {{"workspaceId", w}}).as_array().size(), 1u);
  EXPECT_EQ(ok("local_workspaces_list").as_array().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(bundle));
  EXPECT_TRUE(std::filesystem::exists(native));
}

TEST_F(LocalWorkshare, ReadErrorOfOneRowFailsTheWholeList) {
  auto w = std::string(ok("local_workspace_create", {{"name", "W"}}).at("id").as_string());
  add_node(w, "a", "2025-01-01T00:00:00.000Z", "{}");
  // SQLite keeps text that is not a number as text even in a numeric column, so reading it as a
  // position fails. The command must then fail as a whole, not drop the row or report a made-up
  // position.
  db->with_lock([](Connection& c) { c.exec("UPDATE local_workspace_nodes SET pos_x = 'left' WHERE id = 'a'"); });
  EXPECT_FALSE(call("local_workspace_nodes", {{"workspaceId", w}}).ok);
}

}  // namespace
}  // namespace vq
