/*
 * Tests the file helpers against a real temporary tree: atomic writes, folder creation, folders
 * opened without following links, the sweep of temporary files, capped reads and the lookup of
 * data folders. Each test makes its own TempEnv and works below its root, then checks results on
 * disk through modes, contents and sorted listings. Several tests change the process umask through
 * UmaskGuard, which puts it back at the end of its scope. Temporary names link two parts: the
 * writer stages content under a hidden name beside the target, and the sweep later recognises that
 * same pattern.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>

#include "support/child_process.hpp"
#include "support/file_state.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/staged_file.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;

// Lists hidden names too, so a temporary file left behind shows up in the comparison. Sorting is
// needed because directory_iterator gives no fixed order.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Restores the process umask when it goes.
struct UmaskGuard {
  // umask sets the new mask and returns the previous one in a single call, so old is what the
  // destructor has to restore. The mask belongs to the whole process, which is why the guard's
  // scope should be kept small.
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

TEST(Fs, AtomicWriteModeAndNoLeftovers) {
  test::TempEnv env;
  const auto dir = env.root() / "data";
  stdfs::create_directories(dir);
  const auto file = dir / "secret.json";
  // The mode must come out as 0600 under each mask, even 0777, which would strip all permissions
  // from a newly created file. The content differs from round to round, so a file left from the
  // round before cannot pass.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0777)}) {
    UmaskGuard g(mask);
    fs::atomic_write(file, "v" + std::to_string(mask));
    EXPECT_EQ(test::mode_of(file), 0600u) << "umask " << mask;
    EXPECT_EQ(test::read_text(file), "v" + std::to_string(mask));
  }
  fs::atomic_write(dir / "public.txt", "p", 0644);
  EXPECT_EQ(test::mode_of(dir / "public.txt"), 0644u);
  // Overwrites replace the whole content, and no temporary file stays behind.
  fs::atomic_write(file, std::string(100000, 'x'));
  fs::atomic_write(file, "short");
  EXPECT_EQ(test::read_text(file), "short");
  fs::atomic_write(file, "");
  EXPECT_EQ(test::read_text(file), "");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"public.txt", "secret.json"}));
  // A name at the file system's limit still gets a temporary name that fits.
  const std::string longest(255, 'n');
  fs::atomic_write(dir / longest, "long");
  EXPECT_EQ(test::read_text(dir / longest), "long");
}

// Covers a failure before anything is written and one at the final rename. A missing parent folder
// is reported with the system's error text and is not created.
TEST(Fs, AtomicWriteFailureLeavesNothing) {
  test::TempEnv env;
  try {
    fs::atomic_write(env.root() / "missing" / "f.json", "x");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
  // Renaming over a folder fails; the temporary file is removed again.
  const auto dir = env.root() / "d";
  stdfs::create_directories(dir / "target");
  test::write_text(dir / "target" / "keep", "k");
  EXPECT_THROW(fs::atomic_write(dir / "target", "x"), Error);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"target"}));
}

TEST(Fs, AtomicWriteOptions) {
  test::TempEnv env;
  UmaskGuard g(022);
  const auto dir = env.root() / "o";
  stdfs::create_directories(dir);
  const auto file = dir / "f.txt";
  // keep_mode: a new file gets the mode given, a replaced one keeps its own.
  fs::WriteOptions keep{0644, true, {}};
  EXPECT_TRUE(fs::atomic_write(file, "a", keep));
  EXPECT_EQ(test::mode_of(file), 0644u);
  ::chmod(file.c_str(), 0640);
  EXPECT_TRUE(fs::atomic_write(file, "b", keep));
  EXPECT_EQ(test::mode_of(file), 0640u);
  fs::atomic_write(file, "c", 0604);
  EXPECT_EQ(test::mode_of(file), 0604u) << "without keep_mode the mode given wins";

  // before_replace sees the new content on disk beside the old file; a "no"
  // leaves the target as it was and no temporary file behind.
  std::vector<std::string> seen;
  // Everything in the folder except f.txt is read into seen. The expectation of exactly one entry
  // therefore shows both that the staged file is complete at this moment and that it is the sole
  // extra file.
  fs::WriteOptions ask{0600, false, [&] {
                         for (auto& n : names_in(dir))
                           if (n != "f.txt") seen.push_back(test::read_text(dir / n));
                         return false;
                       }};
  EXPECT_FALSE(fs::atomic_write(file, "declined", ask));
  EXPECT_EQ(seen, (std::vector<std::string>{"declined"}));
  EXPECT_EQ(test::read_text(file), "c");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"f.txt"}));
  // An exception from the callback reaches the caller, and the staged file is removed on that path
  // as well.
  ask.before_replace = []() -> bool { throw Error("checker failed"); };
  EXPECT_THROW(fs::atomic_write(file, "x", ask), Error);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"f.txt"}));

  // Failures say where they happened.
  struct Case {
    stdfs::path target;
    fs::WriteStage stage;
    int code;
  };
  stdfs::create_directories(dir / "folder");
  // Without a parent folder the temporary file cannot be created, hence ENOENT at the first stage.
  // With a folder as the target the staging works and the rename fails with EISDIR.
  for (auto& c : {Case{dir / "missing" / "f", fs::WriteStage::temporary, ENOENT},
                  Case{dir / "folder", fs::WriteStage::replace, EISDIR}}) {
    try {
      fs::atomic_write(c.target, "x");
      ADD_FAILURE() << c.target;
    } catch (const fs::WriteError& e) {
      EXPECT_EQ(e.stage(), c.stage) << c.target;
      EXPECT_EQ(e.code(), c.code) << c.target;
    }
  }
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"f.txt", "folder"}));
}

TEST(Fs, EnsureDirMakesNewFolders0700AndLeavesExistingOnesAlone) {
  test::TempEnv env;
  // With no mask in force, the 0700 seen below has to come from ensure_dir itself and not from the
  // umask of whoever runs the tests.
  UmaskGuard g(0);
  const auto deep = env.root() / "a" / "b" / "c";
  fs::ensure_dir(deep);
  EXPECT_TRUE(stdfs::is_directory(deep));
  EXPECT_EQ(test::mode_of(deep), 0700u);
  // The empty last part gives the path a trailing separator, which must not lead to an error or a
  // different folder.
  fs::ensure_dir(env.root() / "a" / "b" / "d" / "", 0750);
  EXPECT_EQ(test::mode_of(env.root() / "a" / "b" / "d"), 0750u);
  // An existing folder is no error and keeps its mode, wider or read-only.
  for (unsigned mode : {0777u, 0555u, 0500u}) {
    ::chmod(deep.c_str(), mode);
    fs::ensure_dir(deep);
    EXPECT_EQ(test::mode_of(deep), mode);
  }
  // A file in the way is an error with the path in its text.
  test::write_text(env.root() / "file", "x");
  // One path runs through the file and the other is the file itself. Both messages are searched
  // for the file's path, which is also the beginning of the longer one.
  for (const auto& in_the_way : {env.root() / "file" / "sub", env.root() / "file"}) {
    try {
      fs::ensure_dir(in_the_way);
      ADD_FAILURE() << "no error for " << in_the_way;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find((env.root() / "file").string()), std::string::npos) << e.what();
    }
  }
}

// Root passes every permission check, so the read-only folder is tried by a
// child that has become another user.
TEST(Fs, EnsureDirOnAReadOnlyFolderOfItsOwner) {
  test::TempEnv env;
  const auto cache = env.root() / "studio" / "community-images";
  stdfs::create_directories(cache);
  ::chmod(cache.c_str(), 0500);
  const bool root = ::geteuid() == 0;
  const uid_t nobody = 65534;
  if (root) {
    // The other user must be able to pass through the temporary root, and must own both folders:
    // cache so that 0500 is tested on its owner, studio so that a new folder can be made in it.
    stdfs::permissions(env.root(), stdfs::perms::all);
    for (const auto& p : {env.root() / "studio", cache}) ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
  }
  // Giving up root cannot be undone, so it happens in a child process. Expectations recorded there
  // would not reach this process; the child returns a sum of bits instead, one for each check that
  // failed, and 0 when all hold. 100 means that the change of user did not work.
  const int failures = test::run_in_child([&] {
    int failed = 0;
    // The group is changed first, because after setuid the process no longer has the right to
    // change it.
    if (root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) return 100;
    try {
      fs::ensure_dir(cache);
    } catch (...) {
      failed |= 1;
    }
    struct stat st {};
    // The mask 07777 drops the file type bits from st_mode and keeps the permissions with the
    // special bits.
    if (::stat(cache.c_str(), &st) != 0 || (st.st_mode & 07777) != 0500) failed |= 2;
    // Still read-only for its owner: nothing can be written there.
    if (::open((cache / "x.jpg").c_str(), O_WRONLY | O_CREAT, 0600) >= 0) failed |= 4;
    // A new folder beside it is still made 0700.
    try {
      fs::ensure_dir(env.root() / "studio" / "project-thumbs");
      if (::stat((env.root() / "studio" / "project-thumbs").c_str(), &st) != 0 || (st.st_mode & 07777) != 0700)
        failed |= 8;
    } catch (...) {
      failed |= 16;
    }
    return failed;
  });
  EXPECT_EQ(failures, 0);
}

TEST(Fs, AppFoldersAreNeverTakenThroughALink) {
  test::TempEnv env;
  const auto data = env.root() / "studio";
  const auto elsewhere = env.root() / "elsewhere";
  test::write_text(elsewhere / "theirs.png", "theirs");
  ::chmod(elsewhere.c_str(), 0755);
  stdfs::create_directories(data);
  stdfs::create_directory_symlink(elsewhere, data / "critic-captures");
  // The link is refused with ELOOP whether or not the folder may be created. The checks after the
  // loop show that its target kept its mode and its content.
  for (bool create : {true, false}) {
    try {
      fs::AppFolder::open(data / "critic-captures", create);
      ADD_FAILURE() << "a link was opened";
    } catch (const fs::FolderError& e) {
      EXPECT_EQ(e.code(), ELOOP);
      EXPECT_EQ(std::string(e.what()), (data / "critic-captures").string() + ": " + std::strerror(ELOOP));
    }
  }
  EXPECT_EQ(test::mode_of(elsewhere), 0755u);
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"theirs.png"});
  // A file in the folder's place is refused too; a missing one is nothing or made 0700.
  test::write_text(data / "native-export", "x");
  EXPECT_THROW(fs::AppFolder::open(data / "native-export", false), fs::FolderError);
  EXPECT_FALSE(fs::AppFolder::open(data / "render-thumbs", false).has_value());
  // Declared outside the block so that the opened folder outlives the umask guard; the entry
  // checks below go on using it.
  std::optional<fs::AppFolder> made;
  {
    UmaskGuard g(0777);
    made = fs::AppFolder::open(data / "render-thumbs", true);
  }
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(test::mode_of(data / "render-thumbs"), 0700u);

  // A parent that is a link is the user's choice and is followed.
  stdfs::create_directory_symlink(data, env.root() / "studio-link");
  auto through_parent = fs::AppFolder::open(env.root() / "studio-link" / "render-thumbs", false);
  ASSERT_TRUE(through_parent.has_value());

  // Entries are looked at, and removed, without following links in them.
  test::write_text(data / "render-thumbs" / "a.jpg", "a");
  stdfs::create_symlink(elsewhere / "theirs.png", data / "render-thumbs" / "link.jpg");
  stdfs::create_directory(data / "render-thumbs" / "sub");
  std::map<std::string, std::pair<bool, bool>> kinds;
  // link.jpg is neither regular nor a directory although it names a regular file, so entries
  // describe the link itself and not its target.
  for (const auto& e : made->entries()) kinds[e.name] = {e.regular, e.directory};
  EXPECT_EQ(kinds, (std::map<std::string, std::pair<bool, bool>>{
                       {"a.jpg", {true, false}}, {"link.jpg", {false, false}}, {"sub", {false, true}}}));
  // remove returns 0 or an errno value instead of throwing. Here the link goes and the file it
  // points to stays.
  EXPECT_EQ(made->remove("link.jpg"), 0);
  EXPECT_EQ(test::read_text(elsewhere / "theirs.png"), "theirs");
  EXPECT_EQ(made->remove("missing.jpg"), ENOENT);
  test::write_text(data / "render-thumbs" / "full" / "f", "f");
  EXPECT_EQ(made->remove("full"), ENOTEMPTY);
  EXPECT_EQ(made->remove("sub"), 0);  // empty
  // Names that are empty, contain a slash or contain a zero byte are refused. The explicit length
  // 10 keeps the zero byte in the string; cut off there, the name would be a.jpg, and the listing
  // below shows that this file is still present.
  for (const std::string& bad : {std::string(), std::string("../studio/x"), std::string("a.jpg\0.png", 10)})
    EXPECT_EQ(made->remove(bad), EINVAL) << bad;
  EXPECT_EQ(names_in(data / "render-thumbs"), (std::vector<std::string>{"a.jpg", "full"}));
}

// A file is removed when its name fits the writer's pattern and it was last written before the
// given moment. The near misses each break one part of the pattern: a longer ending, capital hex
// digits, 11 digits instead of 12, no leading dot, or no name between the dots.
TEST(Fs, SweepTakesOnlyStaleTemporaryFiles) {
  test::TempEnv env;
  const auto dir = env.root() / "critic-captures";
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    bool writers_name;  // a temporary name the atomic writer makes
    bool old;           // last written before the sweep's moment
  };
  const Case cases[] = {
      {".shot.png.0123456789ab.tmp", true, true},
      {".mcp-control.json.a1b2c3d4e5f6.tmp", true, true},
      {".next.png.0123456789ab.tmp", true, false},  // a write under way
      {".shot.png.0123456789ab.tmp2", false, true},
      {".shot.png.0123456789AB.tmp", false, true},
      {".shot.png.0123456789a.tmp", false, true},
      {"shot.png.0123456789ab.tmp", false, true},
      {"..0123456789ab.tmp", false, true},
      {"shot.png", false, true},
  };
  for (const auto& c : cases) {
    test::write_text(dir / c.name, "x");
    // Old files are dated five minutes before the cutoff and the others one second after it, so
    // the result does not depend on how fast the test runs.
    test::set_mtime(dir / c.name, c.old ? now - std::chrono::minutes(5) : now + std::chrono::seconds(1));
    EXPECT_EQ(fs::is_staged_temp_name(c.name), c.writers_name) << c.name;
  }
  // The name and the age both fit, but this is a folder, so it is neither removed nor counted in
  // the 2 below.
  stdfs::create_directory(dir / ".folder.png.0123456789ab.tmp");
  test::set_mtime(dir / ".folder.png.0123456789ab.tmp", now - std::chrono::minutes(5));
  EXPECT_EQ(fs::sweep_temporary_files(dir, now), 2u);
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(dir / c.name), !(c.writers_name && c.old)) << c.name;
  EXPECT_TRUE(stdfs::is_directory(dir / ".folder.png.0123456789ab.tmp"));

  // A folder that is a link, or none at all, is passed over.
  const auto linked = env.root() / "rendering-images";
  stdfs::create_directory_symlink(dir, linked);
  // The earlier sweep has emptied the folder of candidates, so a new stale file is needed to show
  // that nothing is removed through the link.
  test::write_text(dir / ".again.png.0123456789ab.tmp", "x");
  test::set_mtime(dir / ".again.png.0123456789ab.tmp", now - std::chrono::minutes(5));
  EXPECT_EQ(fs::sweep_temporary_files(linked, now), 0u);
  EXPECT_TRUE(stdfs::exists(dir / ".again.png.0123456789ab.tmp"));
  EXPECT_EQ(fs::sweep_temporary_files(env.root() / "missing", now), 0u);
}

// A whole tree goes, links inside it as links: what they name stays.
TEST(Fs, RemoveTreeNeverFollowsALink) {
  test::TempEnv env;
  const auto outside = env.root() / "outside";
  test::write_text(outside / "keep.txt", "keep");
  const auto dir = env.root() / "folder";
  const auto tree = dir / "tree";
  test::write_text(tree / "a" / "b" / "c.bin", "x");
  test::write_text(tree / "top.json", "{}");
  stdfs::create_directory_symlink(outside, tree / "a" / "to-outside");
  stdfs::create_symlink(outside / "keep.txt", tree / "file-link");
  stdfs::create_directory_symlink(outside, dir / "link");
  auto folder = fs::AppFolder::open(dir, false);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->remove_tree("tree"), 0);
  EXPECT_EQ(folder->remove_tree("link"), 0);
  // symlink_status looks at the path itself. A plain exists follows links and would report a
  // leftover link with a missing target as gone.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tree)));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "link")));
  EXPECT_EQ(test::read_text(outside / "keep.txt"), "keep");
  // "." and ".." would name the folder itself or its parent, and "a/b" reaches below a direct
  // entry, so each gets EINVAL before anything is removed.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(folder->remove_tree(bad), EINVAL) << bad;
  EXPECT_EQ(folder->remove_tree("missing"), ENOENT);
}

TEST(Fs, ReadFileCapped) {
  test::TempEnv env;
  const auto f = env.root() / "f";
  test::write_text(f, "0123456789");
  EXPECT_EQ(fs::read_file(f), "0123456789");
  EXPECT_EQ(fs::read_file_capped(f, 10), "0123456789");
  // With a cap of 4 the result has 5 bytes, so a caller recognises a file that is too large by a
  // size above the cap; with a cap of 10 the same file fits exactly.
  EXPECT_EQ(fs::read_file_capped(f, 4), "01234");  // one byte more tells "too large"
  std::string err;
  EXPECT_EQ(fs::read_file(env.root() / "none", &err), std::nullopt);
  EXPECT_EQ(err, "No such file or directory");
}

// The order is APPDATA, then XDG_CONFIG_HOME, then .config below HOME. A value that is unset,
// empty, blank, relative or not valid UTF-8 is passed over in favour of the next. When HOME is
// relative as well, there is no folder at all.
TEST(Fs, StudioDataDirTable) {
  struct Case {
    const char* what;
    std::optional<std::string> appdata;  // "<root>" stands for the temporary root
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"APPDATA set", "<root>/ad", "<root>/x", "<root>/h", "<root>/ad/@velqor/studio"},
      {"trailing separator", "<root>/ad/", "<root>/x", "<root>/h", "<root>/ad/@velqor/studio"},
      {"APPDATA empty -> XDG", "", "<root>/x", "<root>/h", "<root>/x/@velqor/studio"},
      {"APPDATA unset -> XDG", std::nullopt, "<root>/x", "<root>/h", "<root>/x/@velqor/studio"},
      {"APPDATA relative -> XDG", "rel/ad", "<root>/x", "<root>/h", "<root>/x/@velqor/studio"},
      {"APPDATA blank -> XDG", " ", "<root>/x", "<root>/h", "<root>/x/@velqor/studio"},
      {"XDG relative -> HOME", "", "rel", "<root>/h", "<root>/h/.config/@velqor/studio"},
      {"XDG unset -> HOME", std::nullopt, std::nullopt, "<root>/h", "<root>/h/.config/@velqor/studio"},
      {"HOME relative", std::nullopt, std::nullopt, "h", std::nullopt},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"APPDATA invalid UTF-8 -> XDG", "<root>/\xff", "<root>/x", "<root>/h", "<root>/x/@velqor/studio"},
  };
  test::TempEnv env;
  const std::string root = env.root().string();
  // Replaces a leading "<root>", 6 characters, with the temporary root: "<root>/ad" becomes root +
  // "/ad". Other texts such as "rel" stay as they are, and nullopt stays nullopt so that the
  // variable is unset.
  auto fill = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return v;
    std::string s = *v;
    if (s.rfind("<root>", 0) == 0) s = root + s.substr(6);
    return s;
  };
  for (const auto& c : cases) {
    env.set("APPDATA", fill(c.appdata));
    env.set("XDG_CONFIG_HOME", fill(c.xdg));
    env.set("HOME", fill(c.home));
    auto got = fs::studio_data_dir();
    if (!c.expected) {
      EXPECT_EQ(got, std::nullopt) << c.what;
      continue;
    }
    // A fatal check, because the next lines dereference the result.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->string(), *fill(c.expected)) << c.what;
    EXPECT_TRUE(got->is_absolute()) << c.what;
  }
  // Naming the folder creates nothing.
  env.set("APPDATA", root + "/fresh");
  ASSERT_TRUE(fs::studio_data_dir());
  EXPECT_FALSE(stdfs::exists(root + "/fresh"));
}

TEST(Fs, LocalAppDataAndHome) {
  test::TempEnv env;
  EXPECT_EQ(fs::local_app_data_dir(), env.local_appdata());
  // An empty LOCALAPPDATA counts as unset, and with XDG_DATA_HOME gone too the folder falls back
  // to .local/share below the home folder.
  env.set("LOCALAPPDATA", "");
  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(fs::local_app_data_dir(), env.home() / ".local/share");
  EXPECT_EQ(fs::home_dir(), env.home());
  EXPECT_EQ(fs::env("VELQOR_NOT_SET_ANYWHERE"), std::nullopt);
  env.set("VELQOR_BLANK", "  ");
  // env returns the blanks unchanged, while env_nonempty treats a value of blanks alone as absent.
  EXPECT_EQ(fs::env("VELQOR_BLANK"), "  ");
  EXPECT_EQ(fs::env_nonempty("VELQOR_BLANK"), std::nullopt);
}

}  // namespace
}  // namespace vq
