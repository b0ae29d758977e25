#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_env.hpp"
#include "transfer/bundle_cache.hpp"
#include "support/file_state.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using test::kMiB;

stdfs::path cache_dir(const test::TempEnv& env) { return env.studio_dir() / "workshare-bundle-cache"; }

// A file of `size` bytes that takes no disk space, written `age` ago.
void sparse(const stdfs::path& p, std::uint64_t size, stdfs::file_time_type::duration age) {
  test::write_text(p, "");
  stdfs::resize_file(p, size);
  stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - age);
}

using test::names_in;

TEST(BundleCache, WithoutADataFolderNothingIsCreated) {
  test::TempEnv env;
  for (const char* v : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) env.set(v, std::nullopt);
  EXPECT_FALSE(transfer::bundle_cache_dir());
  transfer::write_bundle_cache("art-1", "bytes");
  EXPECT_FALSE(transfer::read_bundle_cache("art-1"));
  EXPECT_FALSE(stdfs::exists(env.appdata() / "@velqor"));
  EXPECT_FALSE(stdfs::exists(env.home() / ".config" / "@velqor"));
}

TEST(BundleCache, EntriesByKey) {
  test::TempEnv env;
  EXPECT_EQ(transfer::bundle_cache_dir(), cache_dir(env));
  EXPECT_FALSE(transfer::read_bundle_cache("art-1")) << "no folder yet";
  EXPECT_FALSE(stdfs::exists(cache_dir(env))) << "a read creates nothing";

  const std::string binary("\x1f\x8b\0\xff", 4);
  transfer::write_bundle_cache("art-1", binary);
  transfer::write_bundle_cache("art-1.vc2", "envelope");
  EXPECT_EQ((stdfs::status(cache_dir(env)).permissions() & stdfs::perms::all), stdfs::perms::owner_all);
  EXPECT_EQ(names_in(cache_dir(env)), (std::vector<std::string>{"art-1.bin", "art-1.vc2.bin"}));
  EXPECT_EQ(transfer::read_bundle_cache("art-1"), binary);
  EXPECT_EQ(transfer::read_bundle_cache("art-1.vc2"), "envelope");
  EXPECT_FALSE(transfer::read_bundle_cache("art-2"));

  // A second write replaces the content and makes the entry newer.
  stdfs::last_write_time(cache_dir(env) / "art-1.bin", stdfs::file_time_type::clock::now() - 1h);
  auto before = stdfs::last_write_time(cache_dir(env) / "art-1.bin");
  transfer::write_bundle_cache("art-1", "second");
  EXPECT_EQ(transfer::read_bundle_cache("art-1"), "second");
  EXPECT_GT(stdfs::last_write_time(cache_dir(env) / "art-1.bin"), before);
  EXPECT_EQ(names_in(cache_dir(env)).size(), 2u) << "no temporary file is left";
}

// The cap over sparse files with set ages: oldest first whoever wrote them,
// a date ahead of the clock first of all, folders and links neither counted
// nor removed.
TEST(BundleCache, CapRemovesTheOldestFiles) {
  struct File {
    std::string name;
    std::uint64_t size;
    std::chrono::minutes age;  // negative: a clock ahead of ours
  };
  struct Case {
    std::string what;
    std::vector<File> files;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"500 MiB + 20 MiB", {{"a.bin", 200 * kMiB, 50min}, {"b.bin", 200 * kMiB, 40min}, {"c.bin", 100 * kMiB, 30min},
                            {"new.bin", 20 * kMiB, 0min}}, {"b.bin", "c.bin", "new.bin"}},
      {"exactly 512 MiB", {{"a.bin", 256 * kMiB, 50min}, {"new.bin", 256 * kMiB, 0min}}, {"a.bin", "new.bin"}},
      {"600 MiB alone", {{"new.bin", 600 * kMiB, 0min}}, {}},
      {"600 MiB into a full folder", {{"a.bin", 300 * kMiB, 50min}, {"b.bin", 200 * kMiB, 40min},
                                      {"new.bin", 600 * kMiB, 0min}}, {}},
      {"a leftover temporary file counts and goes by age",
       {{".old.bin.0a1b.tmp", 300 * kMiB, 60min}, {"a.bin", 200 * kMiB, 50min}, {"new.bin", 100 * kMiB, 0min}},
       {"a.bin", "new.bin"}},
      {"a file dated ahead of the clock goes first",
       {{"future.bin", 300 * kMiB, -60min}, {"new.bin", 300 * kMiB, 0min}}, {"new.bin"}},
      {"under the cap nothing goes", {{"a.bin", 1 * kMiB, 50min}}, {"a.bin"}},
  };
  for (const auto& c : cases) {
    test::TempEnv env;
    auto dir = cache_dir(env);
    stdfs::create_directories(dir);
    for (const auto& f : c.files) sparse(dir / f.name, f.size, f.age);
    // Never counted, never removed.
    sparse(dir / "sub" / "inner.bin", 900 * kMiB, 90min);
    sparse(env.root() / "outside.bin", 900 * kMiB, 90min);
    stdfs::create_symlink(env.root() / "outside.bin", dir / "link.bin");
    transfer::enforce_bundle_cache_cap(dir, transfer::kBundleCacheCap);
    auto want = c.left;
    want.insert(want.end(), {"link.bin", "sub"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(dir), want) << c.what;
    EXPECT_TRUE(stdfs::exists(dir / "sub" / "inner.bin")) << c.what;
    EXPECT_TRUE(stdfs::exists(env.root() / "outside.bin")) << c.what;
  }
}

// The cap runs after a real write, and a read does not protect an entry.
TEST(BundleCache, AWriteEnforcesTheCapAndReadsDoNotProtect) {
  test::TempEnv env;
  auto dir = cache_dir(env);
  stdfs::create_directories(dir);
  sparse(dir / "a.bin", 20 * kMiB, 50min);
  sparse(dir / "b.bin", 490 * kMiB, 40min);
  ASSERT_TRUE(transfer::read_bundle_cache("a"));
  transfer::write_bundle_cache("new", std::string(3 * kMiB, 'n'));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"b.bin", "new.bin"}));
}

// Two writers of one key: every read finds one whole content.
TEST(BundleCache, ConcurrentWritersOfOneKeyNeverMix) {
  test::TempEnv env;
  const std::string first(256 * 1024, 'a'), second(300 * 1024, 'b');
  transfer::write_bundle_cache("art-1", first);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = transfer::read_bundle_cache("art-1");
      if (!got || (*got != first && *got != second)) ++torn;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (const std::string* content : {&first, &second})
    writers.emplace_back([&, content] {
      for (int i = 0; i < 100; ++i) transfer::write_bundle_cache("art-1", *content);
    });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(names_in(cache_dir(env)), std::vector<std::string>{"art-1.bin"});
}

// Writers of several keys at once, more than the cap holds together: none
// removes another's file while it is being written, and what stays is the
// newest entries the cap holds, not only the last writer's own.
TEST(BundleCache, ConcurrentWritersKeepTheNewestEntries) {
  test::TempEnv env;
  // Two fit under the cap, three do not. Small entries under a lowered cap,
  // raced many times: the writes overlap as often as a few large ones do,
  // without a GiB of disk.
  constexpr std::uint64_t kCap = 8 * kMiB;
  const std::string content(4 * kMiB, 'c');
  constexpr int kWriters = 3;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    std::error_code ignored;
    stdfs::remove_all(cache_dir(env), ignored);
    std::atomic<int> ready{0}, stored{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        ++ready;
        while (ready < kWriters) std::this_thread::yield();
        if (transfer::write_bundle_cache("art-" + std::to_string(i), content, kCap)) ++stored;
      });
    for (auto& w : writers) w.join();
    ASSERT_EQ(stored.load(), kWriters) << "round " << round << ": a write under way lost its temporary file";
    auto left = names_in(cache_dir(env));
    ASSERT_EQ(left.size(), 2u) << "round " << round << ": " << ::testing::PrintToString(left);
    for (const auto& name : left) EXPECT_TRUE(name.starts_with("art-") && name.ends_with(".bin")) << name;
  }
}

}  // namespace
}  // namespace vq
