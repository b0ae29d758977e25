#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_env.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Restores the process umask when it goes.
struct UmaskGuard {
  explicit UmaskGuard(mode_t m) : old(::umask(m)) {}
  ~UmaskGuard() { ::umask(old); }
  mode_t old;
};

TEST(Fs, AtomicWriteModeAndNoLeftovers) {
  test::TempEnv env;
  const auto dir = env.root() / "data";
  stdfs::create_directories(dir);
  const auto file = dir / "secret.json";
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0777)}) {
    UmaskGuard g(mask);
    fs::atomic_write(file, "v" + std::to_string(mask));
    EXPECT_EQ(mode_of(file), 0600u) << "umask " << mask;
    EXPECT_EQ(test::read_text(file), "v" + std::to_string(mask));
  }
  fs::atomic_write(dir / "public.txt", "p", 0644);
  EXPECT_EQ(mode_of(dir / "public.txt"), 0644u);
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
  EXPECT_EQ(mode_of(file), 0644u);
  ::chmod(file.c_str(), 0640);
  EXPECT_TRUE(fs::atomic_write(file, "b", keep));
  EXPECT_EQ(mode_of(file), 0640u);
  fs::atomic_write(file, "c", 0604);
  EXPECT_EQ(mode_of(file), 0604u) << "without keep_mode the mode given wins";

  // before_replace sees the new content on disk beside the old file; a "no"
  // leaves the target as it was and no temporary file behind.
  std::vector<std::string> seen;
  fs::WriteOptions ask{0600, false, [&] {
                         for (auto& n : names_in(dir))
                           if (n != "f.txt") seen.push_back(test::read_text(dir / n));
                         return false;
                       }};
  EXPECT_FALSE(fs::atomic_write(file, "declined", ask));
  EXPECT_EQ(seen, (std::vector<std::string>{"declined"}));
  EXPECT_EQ(test::read_text(file), "c");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"f.txt"}));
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

TEST(Fs, EnsureDirGivesTheFolder0700) {
  test::TempEnv env;
  UmaskGuard g(0);
  const auto deep = env.root() / "a" / "b" / "c";
  fs::ensure_dir(deep);
  EXPECT_TRUE(stdfs::is_directory(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  // An existing folder is no error and is narrowed to 0700.
  stdfs::permissions(deep, stdfs::perms::all);
  fs::ensure_dir(deep);
  EXPECT_EQ(mode_of(deep), 0700u);
  // A file in the way is an error with the path in its text.
  test::write_text(env.root() / "file", "x");
  try {
    fs::ensure_dir(env.root() / "file" / "sub");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find((env.root() / "file").string()), std::string::npos) << e.what();
  }
}

TEST(Fs, ReadFileCapped) {
  test::TempEnv env;
  const auto f = env.root() / "f";
  test::write_text(f, "0123456789");
  EXPECT_EQ(fs::read_file(f), "0123456789");
  EXPECT_EQ(fs::read_file_capped(f, 10), "0123456789");
  EXPECT_EQ(fs::read_file_capped(f, 4), "01234");  // one byte more tells "too large"
  std::string err;
  EXPECT_EQ(fs::read_file(env.root() / "none", &err), std::nullopt);
  EXPECT_EQ(err, "No such file or directory");
}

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
  env.set("LOCALAPPDATA", "");
  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(fs::local_app_data_dir(), env.home() / ".local/share");
  EXPECT_EQ(fs::home_dir(), env.home());
  EXPECT_EQ(fs::env("VELQOR_NOT_SET_ANYWHERE"), std::nullopt);
  env.set("VELQOR_BLANK", "  ");
  EXPECT_EQ(fs::env("VELQOR_BLANK"), "  ");
  EXPECT_EQ(fs::env_nonempty("VELQOR_BLANK"), std::nullopt);
}

}  // namespace
}  // namespace vq
