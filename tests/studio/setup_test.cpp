/*
 * Runs the studio's real start, setup_app, against a temporary data folder and checks what it
 * leaves behind: the database, the window calls, the pictures' account, the swept leftovers and
 * the two descriptor files. Each test makes its TempEnv before its AppFixture, so the app is
 * destroyed while its folder and variables still stand. Part of the start goes on after setup_app
 * has returned, and the tests follow that part by polling with wait_until. A start that succeeded
 * is ended with handle_exit before the fixture goes; the failed starts return an error text and
 * are not.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <unistd.h>

#include "account/notify.hpp"
#include "app/db.hpp"
#include "app/pictures.hpp"
#include "auth/service.hpp"
#include "studio/setup.hpp"
#include "support/app_fixture.hpp"
#include "support/setup_options.hpp"
#include "support/temp_env.hpp"
#include "support/recording_notifier.hpp"
#include "util/log.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

// Records the window operations the core asks of the shell.
struct RecordingWindow : WindowOps {
  bool has_main_window() override { return true; }
  void show_main_window() override { ++shows; }
  void hide_main_window() override { ++hides; }
  // Atomic because the delayed show arrives on another thread while the test polls the count.
  std::atomic<int> shows{0}, hides{0};
};

// Tests pred on the calling thread about every 5 ms. The deadline is looked at only after a failed
// try, so pred runs at least once even with a limit of zero.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Setup, RegistersTheDatabaseAndShowsTheWindowLater) {
  struct Case {
    std::vector<std::string> args;
    int hides;
  };
  // Only the exact argument hides the window: "--autostart=1" and "--AUTOSTART" both expect 0
  // hides.
  const Case cases[] = {
      {{"velqor-studio"}, 0},
      {{"velqor-studio", "--autostart"}, 1},
      {{"--autostart"}, 1},                      // the program's own slot counts too
      {{"velqor-studio", "--autostart=1"}, 0},
      {{"velqor-studio", "--AUTOSTART"}, 0},
  };
  for (const auto& c : cases) {
    test::TempEnv env;
    test::AppFixture f(c.args);
    auto window = std::make_shared<RecordingWindow>();
    f.app()->set_window(window);
    auto err = setup_app(f.app(), test::quiet_setup_options());
    ASSERT_EQ(err, std::nullopt) << *err;
    EXPECT_EQ(window->hides.load(), c.hides) << c.args.back();
    // Has to stay right behind setup_app: the show task's 250 ms are already running, and slow
    // work put before this check would let the count reach 1.
    EXPECT_EQ(window->shows.load(), 0) << "shown at once";
    EXPECT_TRUE(f.app()->try_state<StudioDb>());
    EXPECT_TRUE(std::filesystem::exists(env.studio_dir() / "studio.db"));
    // The show task runs on every start, about 250 ms later.
    EXPECT_TRUE(wait_until([&] { return window->shows.load() == 1; })) << c.args.back();
    handle_exit(f.app());  // the bridge's start and listeners end before the runtime
  }
}

// The pictures' references follow the account the sign-in service holds:
// a sign-out starts them afresh.
TEST(Setup, PictureReferencesFollowTheSignedInAccount) {
  test::TempEnv env;
  test::AppFixture f;
  auto err = setup_app(f.app(), test::quiet_setup_options());
  ASSERT_EQ(err, std::nullopt) << *err;
  auto auth = f.app()->try_state<auth::AuthService>();
  auto pictures = f.app()->try_state<pictures::PictureService>();
  ASSERT_TRUE(auth && pictures);
  const auto before = pictures->account().generation;
  f.run(auth->clear_auth_session());
  EXPECT_NE(pictures->account().generation, before);
  // The check above proves only that the number moved; this one proves it is the sign-in service's
  // own.
  EXPECT_EQ(pictures->account().generation, auth->generation_now());
  handle_exit(f.app());
}

TEST(Setup, DatabaseFailureStopsTheStart) {
  test::TempEnv env;
  // With all three variables gone no data folder can be derived, so the start fails before any
  // database file is touched.
  env.set("APPDATA", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  test::AppFixture f;
  auto window = std::make_shared<RecordingWindow>();
  f.app()->set_window(window);
  auto err = setup_app(f.app(), test::quiet_setup_options());
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "[storage] sqlite open failed: APPDATA not set");
  EXPECT_FALSE(f.app()->try_state<StudioDb>());
  // Nothing after the failed step was started.
  std::this_thread::sleep_for(400ms);
  // The 400 ms slept are longer than the show task's delay of about 250 ms, so a show scheduled
  // despite the failure would be counted by now.
  EXPECT_EQ(window->shows.load(), 0);

  // A database that cannot be opened gives the library's text after the prefix.
  test::TempEnv env2;
  // A folder under the database's name makes SQLite's open fail whatever rights the test's user
  // has.
  std::filesystem::create_directories(env2.studio_dir() / "studio.db");
  test::AppFixture g;
  auto err2 = setup_app(g.app(), test::quiet_setup_options());
  ASSERT_TRUE(err2);
  EXPECT_EQ(*err2, "[storage] sqlite open failed: unable to open database file: " +
                       (env2.studio_dir() / "studio.db").string());
}

TEST(Setup, EveryStartSweepsWhatAKilledRunLeft) {
  test::TempEnv env;
  const auto leftover = env.studio_dir() / "critic-captures" / ".shot.png.0123456789ab.tmp";
  test::write_text(leftover, "half a capture");
  // Dated an hour back so that the file reads as an earlier run's, not as one being written now.
  const auto hour_ago = std::filesystem::file_time_type::clock::now() - 1h;
  std::filesystem::last_write_time(leftover, hour_ago);
  // Rows of drawings known only by an earlier run's connections: the one that never held work goes.
  const std::string idle = "autocad-runtime-" + std::string(64, '1');
  const std::string worked = "autocad-runtime-" + std::string(64, '2');
  {
    // This connection lives only in the inner block, so the rows are in place and it is released
    // before the start opens the database. If opening gave an error instead, std::get throws and
    // the test fails here.
    auto db = std::get<std::shared_ptr<StudioDb>>(open_studio_db(env.studio_dir()));
    db->with_lock([&](Connection& c) {
      // Both document rows are alike except for their ids; only the second has a session, the
      // draft 'd', which is the work that keeps it. The values go in by position, so a new column
      // in software_documents breaks these inserts.
      c.exec("INSERT INTO software_documents VALUES ('" + idle + "', 'autocad', 'runtime', '" + std::string(64, '1') +
             "', 'Untitled', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');"
             "INSERT INTO software_documents VALUES ('" + worked + "', 'autocad', 'runtime', '" + std::string(64, '2') +
             "', 'Untitled', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');"
             "INSERT INTO software_sessions (id, document_id, kind, name, schema_version, payload_json, revision, "
             "created_at, updated_at, last_opened_at) VALUES ('d', '" + worked + "', 'draft', 'd', 1, '{}', 1, "
             "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
    });
  }
  test::AppFixture f;
  ASSERT_EQ(setup_app(f.app(), test::quiet_setup_options()), std::nullopt);
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(leftover); }));
  auto db = f.app()->try_state<StudioDb>();
  ASSERT_TRUE(db);
  auto documents = [&] {
    return db->with_lock([](Connection& c) {
      std::set<std::string> ids;
      auto st = c.prepare("SELECT id FROM software_documents");
      while (st.step()) ids.insert(*st.opt_text(0));
      return ids;
    });
  };
  // Compares the whole set: if the sweep took the worked drawing too, the set would be empty,
  // never match, and the wait would run out.
  EXPECT_TRUE(wait_until([&] { return documents() == std::set<std::string>{worked}; }));
  handle_exit(f.app());
}

// Neither descriptor can be written (folders stand where the files go, as a
// full disk refuses them): the user is told once, both writers keep trying,
// and both files are in place soon after the way is clear.
TEST(Setup, DescriptorsThatCannotBeWrittenAreRetriedAndToldOnce) {
  test::TempEnv env;
  env.set("VELQOR_MCP_CONTROL", std::nullopt);
  const auto control = env.studio_dir() / "mcp-control.json";
  const auto bridge = env.studio_dir() / "bridge.json";
  std::filesystem::create_directories(control);
  std::filesystem::create_directories(bridge);
  test::AppFixture f;
  auto notifier = std::make_shared<test::RecordingNotifier>();
  auto options = test::quiet_setup_options();
  options.notifier = notifier;
  // Capturing starts before setup_app, so the first failed writes are recorded too.
  log::Capture logs;
  ASSERT_EQ(setup_app(f.app(), options), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return !notifier->snapshot().empty(); }));
  // Both writers must have failed before the toasts are counted; otherwise a single toast could
  // just mean that the second writer had not tried yet.
  ASSERT_TRUE(wait_until([&] {
    return logs.contains("[mcp-control] descriptor write failed, retrying: ") &&
           logs.contains("[cad] bridge.json write failed: ");
  }));
  std::this_thread::sleep_for(1500ms);  // more failed tries of both
  auto shown = notifier->snapshot();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "toast");
  EXPECT_EQ(shown[0].body, account::kDataFolderUnwritable);

  std::filesystem::remove_all(control);
  std::filesystem::remove_all(bridge);
  // Asks for regular files because the folders that stood at these paths would satisfy a plain
  // exists check. The 30 s leave room for the pause between two tries.
  EXPECT_TRUE(wait_until(
      [&] { return std::filesystem::is_regular_file(control) && std::filesystem::is_regular_file(bridge); }, 30s));
  // The process id shows that this run wrote the descriptor.
  EXPECT_EQ(json::parse(test::read_text(control)).at("desktopPid").as_int64(), ::getpid());
  EXPECT_EQ(json::parse(test::read_text(bridge)).at("desktopPid").to_number<std::int64_t>(), ::getpid());
  // The successful writes add no second message.
  EXPECT_EQ(notifier->snapshot().size(), 1u);
  handle_exit(f.app());
}

}  // namespace
}  // namespace vq
