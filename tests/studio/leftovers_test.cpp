// The start-up sweep: what a killed earlier process left in the app's own
// folders goes, what this process (or a write under way) made stays.
#include <gtest/gtest.h>

#include "support/test_accounts.hpp"

#include <chrono>

#include "app/leftovers.hpp"
#include "rendering/store.hpp"
#include "studio/setup.hpp"
#include "support/file_state.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"
#include "transfer/transfer_staging.hpp"
#include "util/crypto.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

struct Leftover {
  stdfs::path path;
  Clock::duration age;  // before the start; negative: written after it
  bool swept;
};

TEST(Leftovers, TheSweepTakesWhatAKilledRunLeftAndNothingElse) {
  test::TempEnv env;
  auto db = test::open_test_db();
  const auto started = Clock::now();
  const auto data = env.studio_dir();
  const auto images = data / "rendering-images";
  const auto thumbs = data / "render-thumbs";
  const auto staging = transfer::workshare_staging_root();
  rendering::RenderHistoryItem stored;
  stored.id = "kept";
  stored.session_id = "legacy";
  stored.image_path = (images / "kept.png").string();
  stored.created_at = "2026-01-01T00:00:00.000Z";
  // A node of any account keeps its files.
  rendering::insert_render_history_row(*db, test::handle_of("0123456789abcdef0123456789abcdef"), stored);
  const std::string a = crypto::uuid_v4(), b = crypto::uuid_v4(), c = crypto::uuid_v4();

  const std::vector<Leftover> files = {
      // The atomic writer's temporary names, in every folder it writes.
      {data / ".mcp-control.json.0123456789ab.tmp", 5min, true},
      {data / ".mcp-settings.json.0123456789ab.tmp", 5min, true},
      {data / ".bridge.json.abcdef012345.tmp", 5min, true},
      {data / ".bridge.json.abcdef012345.tmp.tmp", 5min, false},
      {data / ".notes.json.0123456789ab.tmp", 5min, false},
      {data / "mcp-settings.json", 5min, false},
      {data / "critic-captures" / ".shot.png.0123456789ab.tmp", 1s, true},
      {data / "critic-captures" / "shot.png", 5min, false},
      {data / "critic-captures" / ".next.png.abcdefabcdef.tmp", -1s, false},
      {data / "community-images" / ".0123.jpg.0123456789ab.tmp", 5min, true},
      {data / "pictures" / ".ab.pic.0123456789ab.tmp", 5min, true},
      {data / "workshare-thumbs" / ".ab.txt.0123456789ab.tmp", 5min, true},
      // Rendered items: files whose row never came go, a render under way stays.
      {images / "orphan.png", 5min, true},
      {images / "orphan.source.png", 5min, true},
      {images / "orphan.view.json", 5min, true},
      {images / ".orphan.png.0123456789ab.tmp", 5min, true},
      {thumbs / "orphan.jpg", 5min, true},
      {images / "kept.png", 5min, false},
      {images / "kept.source.png", 5min, false},
      {thumbs / "kept.jpg", 5min, false},
      {images / "fresh.png", -1s, false},
      {images / "notes.txt", 5min, false},
      {images / "not an id.png", 5min, false},
      // Staged sets: gone once all of a set is a day old.
      {staging / (a + ".bundle.json"), 48h, true},
      {staging / (a + ".native.autocad.dwg"), 48h, true},
      {staging / (a + ".native.autocad.dwg.unavailable"), 25h, true},
      {staging / (b + ".bundle.json"), 48h, false},
      {staging / (b + ".native.3dm"), 1h, false},
      {staging / (c + ".bundle.json"), 2h, false},
      {staging / ("." + a + ".bundle.json.0123456789ab.tmp"), 5min, true},
      {staging / ("software-xfer-" + c + ".json"), 48h, true},
  };
  for (const auto& f : files) {
    test::write_text(f.path, "x");
    test::set_mtime(f.path, started - f.age);
  }
  const auto stage_dir = staging / ("cad-stage-" + a);
  stdfs::create_directories(stage_dir);
  test::set_mtime(stage_dir, started - 48h);

  std::size_t expected = 1;  // the transfer folder
  for (const auto& f : files) expected += f.swept;
  EXPECT_EQ(sweep_leftovers(studio_leftover_rules(db), started), expected);
  for (const auto& f : files) EXPECT_EQ(stdfs::exists(f.path), !f.swept) << f.path;
  EXPECT_FALSE(stdfs::exists(stage_dir));
  // Nothing is left for a second sweep.
  EXPECT_EQ(sweep_leftovers(studio_leftover_rules(db), started), 0u);
}

// Staging of every kind: the app's own names, last written before the start
// and not in use, go with all they hold; a fresh one, one this process holds,
// another name or another kind of entry stays.
TEST(Leftovers, StagingOfEveryKindGoesWhenOldAndKeptWhenNewOrInUse) {
  test::TempEnv env;
  auto db = test::open_test_db();
  const auto staging = transfer::workshare_staging_root();
  const auto temp = env.local_appdata() / "@velqor" / "tmp";
  const auto claude = env.home() / ".claude" / "skills";
  const auto codex = env.home() / ".codex" / "skills";
  const auto id = [] { return crypto::uuid_v4(); };
  struct Entry {
    stdfs::path path;
    bool folder;
    Clock::duration age;  // before the start; negative: written after it
    bool swept;
  };
  const std::vector<Entry> entries = {
      // The page's bundle files.
      {staging / ("software-xfer-" + id() + ".json"), false, 5min, true},
      {staging / ("software-xfer-" + id() + ".json.gz"), false, 5min, true},
      {staging / ("software-xfer-" + id() + ".json"), false, -1s, false},
      {staging / "software-xfer-notes.json", false, 5min, false},
      {staging / ("software-xfer-" + id() + ".json"), true, 5min, false},
      // Transfer folders, sealed read-only as a transfer leaves them.
      {staging / ("cad-stage-" + id()), true, 5min, true},
      {staging / ("cad-stage-" + id()), true, -1s, false},
      {staging / "cad-stage-mine", true, 5min, false},
      {staging / ("cad-stage-" + id()), false, 5min, false},
      // Plug-in packages unpacked in the app's temporary folder.
      {temp / ("velqor-studio-plugin-autocad-" + id()), true, 5min, true},
      {temp / ("velqor-studio-plugin-rhino-" + id()), true, 5min, true},
      {temp / ("velqor-studio-plugin-revit-" + id()), true, -1s, false},
      {temp / "velqor-studio-plugin-notes", true, 5min, false},
      {temp / "script-result.txt", false, 5min, false},
      // Skill installations in both clients' folders.
      {claude / (".velqor-staging-" + id()), true, 5min, true},
      {codex / (".velqor-staging-" + id()), true, 5min, true},
      {claude / (".velqor-staging-" + id()), true, -1s, false},
      {claude / "drawing-helper", true, 5min, false},
      {claude / "drawing-helper.velqor-backup", true, 5min, false},
  };
  // The kernel's coarse clock, as file times have it.
  const auto started = process_start_mark();
  for (const auto& e : entries) {
    if (e.folder) {
      // Something inside, some of it read-only, as the writers leave it.
      test::write_text(e.path / "sub" / "part.bin", "x");
      test::write_text(e.path / "top.json", "{}");
      stdfs::permissions(e.path / "top.json", stdfs::perms::owner_read);
      stdfs::permissions(e.path / "sub", stdfs::perms::owner_read | stdfs::perms::owner_exec);
      stdfs::permissions(e.path, stdfs::perms::owner_read | stdfs::perms::owner_exec);
    } else {
      test::write_text(e.path, "x");
    }
    test::set_mtime(e.path, started - e.age);
  }
  // A transfer this process is making: its folder is held, not swept.
  auto held = transfer::stage_transfer_file(staging, "native.bin", "bytes");
  ASSERT_EQ(held.paths.size(), 1u);

  std::size_t expected = 0;
  for (const auto& e : entries) expected += e.swept;
  EXPECT_EQ(sweep_leftovers(studio_leftover_rules(db), started), expected);
  for (const auto& e : entries) EXPECT_EQ(stdfs::exists(stdfs::symlink_status(e.path)), !e.swept) << e.path;
  EXPECT_EQ(test::read_text(held.paths[0]), "bytes");
  // A link where a folder should be is never followed.
  const auto elsewhere = env.root() / "elsewhere";
  const auto theirs = elsewhere / (".velqor-staging-" + id());
  test::write_text(theirs / "SKILL.md", "x");
  test::set_mtime(theirs, started - 1h);
  stdfs::remove_all(claude);
  stdfs::create_symlink(elsewhere, claude);
  EXPECT_EQ(sweep_leftovers(studio_leftover_rules(db), started), 0u);
  EXPECT_TRUE(stdfs::exists(theirs / "SKILL.md"));
}

}  // namespace
}  // namespace vq
