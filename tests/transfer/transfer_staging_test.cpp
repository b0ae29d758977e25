/*
 * Stages transfer payloads on the real file system inside a temporary environment and checks
 * names, permission bits, contents and clean-up. The first cases take single steps:
 * create_staging_dir makes a directory, and write_staging_file puts one file in it and returns an
 * open descriptor on it. The later ones call stage_transfer_chunks and stage_transfer_file, which
 * return the paths with a guard; releasing or destroying the guard removes the directory. Two
 * replaceable hooks, one for the UUID source and one run before the reopen, let the tests force
 * collisions and a changed file. The last case needs the right to change file owners and user ids.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "support/error_text.hpp"
#include "support/gzip.hpp"
#include "support/temp_env.hpp"
#include "transfer/transfer_staging.hpp"
#include "util/gzip.hpp"

namespace vq {
namespace {

using namespace transfer;
using test::error_text_of;
namespace stdfs = std::filesystem;

std::vector<stdfs::path> entries(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  if (!stdfs::exists(dir)) return out;
  for (auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// The member order matters: env sets up the environment from which root is computed. The
// destructor clears both hooks because they outlive a test, and some of them capture locals of the
// test body by reference.
struct Staging : ::testing::Test {
  test::TempEnv env;
  stdfs::path root = workshare_staging_root();
  ~Staging() override {
    set_staging_uuid_source_for_tests(nullptr);
    set_staging_reopen_hook_for_tests(nullptr);
  }
};

TEST_F(Staging, RootFollowsAppData) {
  EXPECT_EQ(root, env.appdata() / "@velqor" / "workshare" / "send-mode-bundles");
  env.set("APPDATA", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // With all three variables gone the text still names APPDATA, so callers see one message
  // whichever fallback was missing.
  EXPECT_EQ(error_text_of([] { workshare_staging_root(); }), "APPDATA not set");
}

TEST_F(Staging, DirectoryIsNewPrivateAndNamedByUuid) {
  auto dir = create_staging_dir(root);
  EXPECT_EQ(dir.parent_path(), stdfs::canonical(root));
  const auto name = dir.filename().string();
  // Ten characters of prefix and 36 of UUID text.
  ASSERT_EQ(name.size(), 10u + 36u);
  EXPECT_EQ(name.substr(0, 10), "cad-stage-");
  // UUID text is grouped 8-4-4-4-12, so the version digit sits at 8 + 1 + 4 + 1 = 14, and 4 marks
  // a random UUID.
  EXPECT_EQ(name[10 + 14], '4');
  struct stat st{};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(create_staging_dir(root), dir);
}

TEST_F(Staging, UuidCollisionsAreRetriedThreeTimes) {
  stdfs::create_directories(root);
  // Four names cover the first attempt and its three retries, so every name the source can return
  // is taken.
  for (int i = 0; i < 4; ++i) stdfs::create_directory(root / ("cad-stage-taken-" + std::to_string(i)));
  int next = 0;
  set_staging_uuid_source_for_tests([&next] { return "taken-" + std::to_string(next++ % 4); });
  EXPECT_EQ(error_text_of([&] { create_staging_dir(root); }), "CAD staging directory UUID collision");
  // One call for the first try and three for the retries. A fifth would show that the bound had
  // moved.
  EXPECT_EQ(next, 4);

  // Three collisions, then a free name.
  next = 1;
  set_staging_uuid_source_for_tests([&next] { return next < 4 ? "taken-" + std::to_string(next++) : "free"; });
  EXPECT_EQ(create_staging_dir(root).filename(), "cad-stage-free");
}

TEST_F(Staging, FileNames) {
  auto dir = create_staging_dir(root);
  // The length limit is inclusive: 128 bytes pass and 129 do not. Non-ASCII text is accepted, but
  // control characters are refused in each form tried: tab, 0x7f, and U+0085 written as the two
  // bytes c2 85. Separators of both kinds, the colon and the dot names are refused as well.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false},
      {"a\tb", false},               {"..", false},                  {".", false},
      {"a\\b", false},               {"a/b", false},                 {"C:x", false},
      {"청크.json.gz", true},        {"a\x7f", false},               {"a\xc2\x85", false},
  };
  for (const auto& c : cases) {
    auto err = error_text_of([&] { write_staging_file(dir, c.name, "x"); });
    EXPECT_EQ(err, c.ok ? "" : "CAD staging file name is invalid") << c.name;
  }
  // Only the two accepted names were written.
  EXPECT_EQ(entries(dir).size(), 2u);
}

TEST_F(Staging, WrittenFileIsVerifiedHeldAndRewound) {
  auto dir = create_staging_dir(root);
  const std::string bytes(200'000, 'q');
  auto staged = write_staging_file(dir, "payload.native.autocad.dwg", bytes);
  EXPECT_EQ(staged.path, dir / "payload.native.autocad.dwg");
  struct stat st{};
  ASSERT_EQ(::fstat(staged.hold.fd(), &st), 0);
  // The mode is read through the held descriptor, so it belongs to the held file and not to
  // whatever now has the name.
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  std::string head(5, '\0');
  // Reading starts at the first byte only if the descriptor was put back after the check of the
  // contents; left at the end, it would return 0 here.
  ASSERT_EQ(::read(staged.hold.fd(), head.data(), head.size()), 5);
  EXPECT_EQ(head, "qqqqq");
}

TEST_F(Staging, ExistingFileIsLeftAlone) {
  auto dir = create_staging_dir(root);
  test::write_text(dir / "chunk-00.json.gz", "theirs");
  auto err = error_text_of([&] { write_staging_file(dir, "chunk-00.json.gz", "ours"); });
  // Finding the text at position 0 is a prefix test; the cause that follows it is left open.
  EXPECT_EQ(err.rfind("CAD staging file creation failed: ", 0), 0u) << err;
  EXPECT_EQ(test::read_text(dir / "chunk-00.json.gz"), "theirs");
}

TEST_F(Staging, ContentChangedBeforeTheHoldIsRefusedAndRemoved) {
  auto dir = create_staging_dir(root);
  // The hook rewrites the file under the same name after our bytes went in and before the hold is
  // taken. A check of the name alone would miss this, so the refusal has to come from the
  // contents.
  set_staging_reopen_hook_for_tests([](const stdfs::path& p) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << "swapped";
  });
  EXPECT_EQ(error_text_of([&] { write_staging_file(dir, "a.json.gz", "original"); }),
            "CAD staging file changed before it could be locked");
  EXPECT_TRUE(entries(dir).empty());
}

TEST_F(Staging, ChunksAreCompressedInOrderAndTheGuardRemovesThem) {
  std::vector<std::string> chunks{R"({"meshes":[1]})", R"({"meshes":[2]})", R"({"meshes":[3]})"};
  auto staged = stage_transfer_chunks(root, chunks);
  const auto dir = staged.guard.dir();
  ASSERT_EQ(staged.paths.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(staged.paths[i], (dir / ("chunk-0" + std::to_string(i) + ".json.gz")).string());
    // The cap of 1 MiB is far above these few bytes; it bounds the output if the file holds
    // something else.
    EXPECT_EQ(gzip::gunzip_capped(test::read_text(staged.paths[i]), 1 << 20), chunks[i]);
  }
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Without write permission on the directory its owner cannot add, rename or remove entries, so
  // the clean-up has to give that permission back first.
  EXPECT_EQ(st.st_mode & 0777, 0500u);

  // Moving hands over the duty to remove the directory. It must survive the move and go at
  // release, and the emptied guard left in staged must do no harm when it is destroyed.
  auto moved = std::move(staged.guard);
  EXPECT_TRUE(stdfs::exists(dir));
  moved.release();
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_TRUE(entries(root).empty());
  { StagedTransfer gone = stage_transfer_file(root, "payload.native.rhino.3dm", "3DM"); }
  // No release was called in the block above, so the guard's destructor did the removal.
  EXPECT_TRUE(entries(root).empty());
}

TEST_F(Staging, ChunkLimitsComeFirst) {
  EXPECT_EQ(error_text_of([&] { stage_transfer_chunks(root, {}); }), "가져올 메시 번들 청크가 없습니다");
  EXPECT_EQ(error_text_of([&] { stage_transfer_chunks(root, std::vector<std::string>(65, "{}")); }),
            "분할 번들은 최대 64개까지 가져올 수 있습니다");
  // The count is checked before anything touches the disk: not even the root was made.
  EXPECT_FALSE(stdfs::exists(root));
}

// Incompressible bytes whose gzip form is exactly `target` bytes long,
// found from `start` (random bytes of the target's length when empty).
std::string bytes_gzipping_to(std::size_t target, std::string start = {}) {
  // The fixed seed makes each run build the same bytes.
  std::mt19937_64 rng(7);
  std::string data = std::move(start);
  if (data.empty()) {
    data.resize(target);
    for (auto& ch : data) ch = static_cast<char>(rng());
  }
  // Each round corrects the input by the size error: a result 30 bytes too long drops 30 input
  // bytes, one 5 too short adds 5. Random bytes do not shrink, so this settles within a few
  // rounds.
  for (int round = 0; round < 8; ++round) {
    const auto size = gzip::compress(data).size();
    if (size == target) return data;
    if (size > target) {
      data.resize(data.size() - std::min(data.size(), size - target));
    } else {
      std::size_t add = target - size;
      while (add--) data.push_back(static_cast<char>(rng()));
    }
  }
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // and the last attempt returned.
  ADD_FAILURE() << "no input gzips to " << target << " bytes";
  return data;
}

TEST_F(Staging, CompressedChunkLimitIsExact) {
  const std::string exact = bytes_gzipping_to(kMaxStagedChunkBytes);
  EXPECT_EQ(compress_staging_chunk(exact).size(), kMaxStagedChunkBytes);

  // One more incompressible byte mostly makes one more byte of gzip: each
  // try compresses the whole 64 MiB.
  const std::string over = bytes_gzipping_to(kMaxStagedChunkBytes + 1, exact + '\x9c');
  EXPECT_EQ(error_text_of([&] { stage_transfer_chunks(root, {"{}", "{}", over}); }),
            "CAD 전송 번들이 64MB 압축 파일 한도를 초과합니다");
  // Two valid chunks came before the oversized one, so this also shows that a late failure leaves
  // nothing behind.
  EXPECT_TRUE(entries(root).empty());
}

// Root ignores permission bits, so the holder is a child under another uid.
TEST_F(Staging, HeldFilesCanBeReadButNotChanged) {
  const uid_t nobody = 65534;
  stdfs::permissions(env.root(), stdfs::perms::all);
  stdfs::create_directories(root.parent_path());
  ASSERT_EQ(::chown(env.root().c_str(), nobody, nobody), 0);
  // Each level from the parent of root up to env.root() changes owner, since the child must create
  // entries there. The loop ends only because root lies below env.root().
  for (auto p = root.parent_path(); p != env.root(); p = p.parent_path()) {
    ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
  }
  // Giving up the user id cannot be undone in this process, so a child does it and reports through
  // its exit status, one bit for each failed expectation.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int failures = 0;
    // The group goes first, because after setuid the process may no longer change it. Status 100
    // cannot be mistaken for the bits, whose sum is at most 63.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(100);
    try {
      auto staged = stage_transfer_file(root, "payload.native.autocad.dwg", "DWG");
      const auto& path = staged.paths.front();
      if (::open(path.c_str(), O_RDONLY) < 0) failures |= 1;
      if (::open(path.c_str(), O_WRONLY) >= 0) failures |= 2;
      // Renaming and unlinking depend on the directory's permissions, not on the file's, so these
      // two test the directory's mode.
      if (::rename(path.c_str(), (path + ".moved").c_str()) == 0) failures |= 4;
      if (::unlink(path.c_str()) == 0) failures |= 8;
      staged.guard.release();
      if (stdfs::exists(path)) failures |= 16;
    } catch (...) {
      failures |= 32;
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read, so that is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vq
