// A process killed at any moment leaves every file it was replacing whole:
// bridge.json, the control descriptor, a saved file and the database.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>

#include "cad/status_file.hpp"
#include "mcp/control/server.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"
#include "util/fs.hpp"

namespace vq::test {
namespace {

// Large enough that a write takes several system calls.
constexpr std::size_t kPad = 256 * 1024;

char pad_char(std::int64_t gen) { return static_cast<char>('a' + gen % 26); }

// Writes one byte to `progress` once ready and one after each generation.
[[noreturn]] void run_writer(const std::filesystem::path& saved, std::int64_t first_gen, int progress) {
  try {
    auto db = open_test_db();
    db->with_lock([](Connection& c) { c.exec("CREATE TABLE IF NOT EXISTS crash_trial(gen INTEGER, part INTEGER)"); });
    if (::write(progress, "r", 1) != 1) _exit(5);
    for (std::int64_t gen = first_gen;; ++gen) {
      cad::write_bridge_status(json::object{{"generation", gen}, {"pad", std::string(kPad, pad_char(gen))}});
      if (auto err = mcp_control::write_mcp_control_descriptor("http://127.0.0.1:1", "token-" + std::to_string(gen)))
        _exit(3);
      fs::atomic_write(saved, std::to_string(gen) + ":" + std::string(kPad, pad_char(gen)));
      db->with_lock([gen](Connection& c) {
        Transaction t(c);
        c.exec("DELETE FROM crash_trial");
        for (int part = 0; part < 2; ++part)
          c.prepare("INSERT INTO crash_trial(gen, part) VALUES(?, ?)").bind(1, gen).bind(2, part).exec();
        t.commit();
      });
      if (::write(progress, "g", 1) != 1) _exit(5);
    }
  } catch (...) {
    _exit(4);
  }
}

// The generation a file holds when it is whole, or -1 when it is not.
std::int64_t bridge_generation(const std::filesystem::path& file) {
  auto text = fs::read_file(file);
  if (!text) return 0;  // not written yet
  auto v = json::try_parse(*text);
  if (!v || !v->is_object()) return -1;
  auto& o = v->as_object();
  auto* gen = json::find(o, "generation");
  auto pad = json::get_string(o, "pad");
  if (!gen || !gen->is_int64() || !pad) return -1;
  return *pad == std::string(kPad, pad_char(gen->as_int64())) ? gen->as_int64() : -1;
}

std::int64_t saved_generation(const std::filesystem::path& file) {
  auto text = fs::read_file(file);
  if (!text) return 0;
  auto colon = text->find(':');
  if (colon == std::string::npos || colon == 0) return -1;
  auto gen = std::stoll(text->substr(0, colon));
  return text->substr(colon + 1) == std::string(kPad, pad_char(gen)) ? gen : -1;
}

bool descriptor_whole(const std::filesystem::path& file) {
  auto text = fs::read_file(file);
  if (!text) return true;
  auto v = json::try_parse(*text);
  if (!v || !v->is_object()) return false;
  auto token = json::get_string(v->as_object(), "token");
  return token && token->starts_with("token-");
}

// A writer child; kill_after(us) lets it run that long once it is ready.
struct Writer {
  pid_t pid = -1;
  int progress = -1;
  Writer(const std::filesystem::path& saved, std::int64_t gen) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(saved, gen, fds[1]);
    }
    ::close(fds[1]);
    progress = fds[0];
  }
  ~Writer() { ::close(progress); }
  bool next_byte() {
    char c;
    return ::read(progress, &c, 1) == 1;
  }
  // Generations finished after the ready byte, once the writer is gone.
  int finished() {
    char buf[256];
    int n = 0;
    for (ssize_t got; (got = ::read(progress, buf, sizeof buf)) > 0;) n += static_cast<int>(got);
    return n;
  }
};

TEST(CrashSafety, FilesAndDatabaseSurviveSigkillAtRandomMoments) {
  TempEnv env;
  const auto saved = env.root() / "drawing.dwg";
  const auto bridge = env.studio_dir() / "bridge.json";
  const auto descriptor = env.studio_dir() / "mcp-control.json";
  // How long one generation takes here, so the kills land inside the writes
  // on a fast machine and on a loaded one alike; the window follows the
  // writer's pace as the trials go (a machine that gets busier or quieter
  // meanwhile): it grows after a kill before the first generation was done
  // and shrinks after one that came later, so about half land in the first.
  std::int64_t generation_us;
  {
    Writer w(saved, 1);
    ASSERT_TRUE(w.next_byte());
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.next_byte());
    generation_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                        .count() / 3;
    ::kill(w.pid, SIGKILL);
    ::waitpid(w.pid, nullptr, 0);
  }
  std::mt19937 rng(20261213);
  double window_us = 2.0 * static_cast<double>(generation_us);
  std::int64_t gen = 4, advanced = 0;
  constexpr int kTrials = 300;
  for (int trial = 0; trial < kTrials; ++trial) {
    Writer w(saved, gen);
    ASSERT_TRUE(w.next_byte());
    ::usleep(static_cast<useconds_t>(std::uniform_real_distribution<double>(0, window_us)(rng)));
    pid_t pid = w.pid;
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);
    window_us *= w.finished() == 0 ? 1.25 : 0.8;

    auto b = bridge_generation(bridge);
    ASSERT_GE(b, 0) << "bridge.json torn in trial " << trial;
    ASSERT_GE(saved_generation(saved), 0) << "saved file torn in trial " << trial;
    ASSERT_TRUE(descriptor_whole(descriptor)) << "control descriptor torn in trial " << trial;
    auto db = open_test_db();
    auto [check, rows, gens] = db->with_lock([](Connection& c) {
      auto ic = c.prepare("PRAGMA integrity_check");
      ic.step();
      auto ok = ic.text(0);
      c.exec("CREATE TABLE IF NOT EXISTS crash_trial(gen INTEGER, part INTEGER)");
      auto n = c.prepare("SELECT COUNT(*), COUNT(DISTINCT gen) FROM crash_trial");
      n.step();
      return std::make_tuple(ok, n.int64(0), n.int64(1));
    });
    ASSERT_EQ(check, "ok") << "trial " << trial;
    // One transaction's two rows, or none before the first commit.
    ASSERT_TRUE((rows == 2 && gens == 1) || rows == 0) << rows << " rows in trial " << trial;
    if (b >= gen) {
      ++advanced;
      gen = b + 1;
    }
  }
  // The kills landed while the writer was busy, not only before it began.
  EXPECT_GT(advanced, kTrials / 10);
}

}  // namespace
}  // namespace vq::test
