// The start-up sweep: what a killed earlier process left in the app's own
// folders goes, what this process (or a write under way) made stays.
#include <gtest/gtest.h>

#include <chrono>

#include "app/leftovers.hpp"
#include "app/setup.hpp"
#include "rendering/store.hpp"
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
  rendering::insert_render_history_row(*db, stored);
  const std::string a = crypto::uuid_v4(), b = crypto::uuid_v4(), c = crypto::uuid_v4();

  const std::vector<Leftover> files = {
      // The atomic writer's temporary names, in every folder it writes.
      {data / ".mcp-control.json.0123456789ab.tmp", 5min, true},
      {data / "mcp-settings.json", 5min, false},
      {data / "critic-captures" / ".shot.png.0123456789ab.tmp", 1s, true},
      {data / "critic-captures" / "shot.png", 5min, false},
      {data / "critic-captures" / ".next.png.abcdefabcdef.tmp", -1s, false},
      {data / "community-images" / ".0123.jpg.0123456789ab.tmp", 5min, true},
      {data / "project-thumbs" / ".ab.jpg.0123456789ab.tmp", 5min, true},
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
      {staging / ("software-xfer-" + c + ".json"), 48h, false},
  };
  for (const auto& f : files) {
    test::write_text(f.path, "x");
    test::set_mtime(f.path, started - f.age);
  }
  const auto stage_dir = staging / ("cad-stage-" + a);
  stdfs::create_directories(stage_dir);
  test::set_mtime(stage_dir, started - 48h);

  std::size_t expected = 0;
  for (const auto& f : files) expected += f.swept;
  EXPECT_EQ(sweep_leftovers(studio_leftover_rules(db), started), expected);
  for (const auto& f : files) EXPECT_EQ(stdfs::exists(f.path), !f.swept) << f.path;
  EXPECT_TRUE(stdfs::is_directory(stage_dir));
  // Nothing is left for a second sweep.
  EXPECT_EQ(sweep_leftovers(studio_leftover_rules(db), started), 0u);
}

}  // namespace
}  // namespace vq
