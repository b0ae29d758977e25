// The app's own data folders replaced by a link to another folder: no
// command reads, writes, removes or changes the mode of what the link names.
#include <gtest/gtest.h>

#include <map>

#include "rendering/store.hpp"
#include "studio/setup.hpp"
#include "support/app_fixture.hpp"
#include "support/file_state.hpp"
#include "support/local_sign_in.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"
#include "transfer/transfer_staging.hpp"
#include "util/crypto.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;

// Every file below `dir` with its content.
std::map<std::string, std::string> contents(const stdfs::path& dir) {
  // Keys are paths relative to `dir`, so a file added, removed, renamed or rewritten makes two of
  // these maps differ. Modes and empty folders leave no trace here, which is why the test checks
  // the mode on its own.
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[stdfs::relative(e.path(), dir).string()] = test::read_text(e.path());
  return out;
}

// One command run while a data folder is a link, with the answer it must give.
struct LinkedCall {
  std::string folder;  // the data folder that is a link
  std::string command;
  json::object args;
  // An empty answer accepts whatever error text comes, but still demands a failure.
  std::string answer;  // the error's beginning, or "=" and the JSON of a success
};

TEST(AppFolderLinks, NothingReachesTheFolderALinkNames) {
  test::TempEnv env;
  test::AppFixture f;
  auto db = test::open_test_db();
  f.app()->manage(db);
  auto auth = test::manage_local_auth(f);
  ASSERT_EQ(test::sign_in_locally(f, *auth, "u1"), std::nullopt);
  const auto& table = command_table();
  const auto staging = transfer::workshare_staging_root();
  const std::string staged_name = "software-xfer-" + crypto::uuid_v4() + ".json";

  // The files here bear names the calls below ask for: "victim" for the capture read, notes.dwg
  // for the native export calls, `staged_name` for the bundle calls. A command that followed the
  // link would therefore find something to read, overwrite or remove.
  const auto elsewhere = env.root() / "elsewhere";
  test::write_text(elsewhere / "victim.png", "someone's picture");
  test::write_text(elsewhere / "notes.dwg", "someone's drawing");
  test::write_text(elsewhere / "notes.velqor.json", "{\"theirs\":true}");
  test::write_text(elsewhere / "r1.source.png", "someone's source");
  test::write_text(elsewhere / staged_name, "{}");
  // These bits add up to 0755, so a command that made its folder private through the link would be
  // seen by the mode check.
  stdfs::permissions(elsewhere, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                    stdfs::perms::others_read | stdfs::perms::others_exec);
  const auto before = contents(elsewhere);
  // The history row gives rendering_delete an item whose image path lies, by its spelling, in the
  // app's own folder, though that folder is a link by the time of the call.
  rendering::RenderHistoryItem stored;
  stored.id = "r1";
  stored.session_id = "legacy";
  stored.image_path = (env.studio_dir() / "rendering-images" / "r1.png").string();
  stored.created_at = "2026-01-01T00:00:00.000Z";
  rendering::insert_render_history_row(*db, AccountHandle::taken_in(*f.app()), stored);

  const std::string capture = "data:image/png;base64," + base64::encode("capture bytes");
  const std::vector<LinkedCall> calls = {
      {"critic-captures", "critic_capture_write", {{"id", "shot"}, {"image", capture}}, "보관소 생성 실패: "},
      {"critic-captures", "critic_capture_read", {{"id", "victim"}}, "캡처 원본 읽기 실패: "},
      {"critic-captures", "critic_capture_prune", {{"keep", json::array{}}}, "=0"},
      {"native-export", "software_native_export_path", {}, "내보내기 폴더 생성 실패: "},
      {"native-export", "software_save_native_manifest", {{"fileName", "notes.dwg"}, {"manifest", json::object{}}},
       "내보내기 폴더 확인 실패: "},
      {"native-export", "software_delete_native_exports", {{"fileNames", json::array{"notes.dwg"}}},
       "네이티브 파일 삭제 실패: "},
      {"rendering-images", "rendering_delete", {{"id", "r1"}}, ""},
      {"", "cad_write_bundle_file", {{"path", (staging / staged_name).string()}, {"contents", "[]"}}, ""},
      {"", "cad_cleanup_bundle_path", {{"path", (staging / staged_name).string()}}, ""},
  };
  for (const auto& c : calls) {
    // "" stands for the transfer staging root.
    const auto link = c.folder.empty() ? staging : env.studio_dir() / c.folder;
    stdfs::create_directories(link.parent_path());
    // remove_all takes away a link itself and not what it names, so the link left by the previous
    // call can be replaced without touching `elsewhere`.
    stdfs::remove_all(link);
    stdfs::create_directory_symlink(elsewhere, link);

    const auto got = f.invoke(table, c.command, c.args);
    if (c.answer.starts_with("=")) {
      ASSERT_TRUE(got.ok) << c.command << ": " << got.error;
      // For "=0" this compares with "0": the prune reports nothing removed although the linked
      // folder holds files.
      EXPECT_EQ(json::write(got.value), c.answer.substr(1)) << c.command;
    } else {
      ASSERT_FALSE(got.ok) << c.command << " answered " << json::write(got.value);
      // rfind from position 0 is a test for a prefix; the system's own text may follow it.
      EXPECT_EQ(got.error.rfind(c.answer, 0), 0u) << c.command << ": " << got.error;
    }
    EXPECT_EQ(contents(elsewhere), before) << c.command;
    EXPECT_EQ(test::mode_of(elsewhere), 0755u) << c.command;
    // The link must still be there: a command may not swap it for a real folder either.
    EXPECT_TRUE(stdfs::is_symlink(link)) << c.command;
  }
}

}  // namespace
}  // namespace vq
