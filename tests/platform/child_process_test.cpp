/*
 * Starts real programs through spawn_detached and run_captured and checks what they receive, what
 * comes back and what is left behind. The detached tests learn about the child from a recorder
 * program's notes or from /proc, since they get no result from the call. The captured tests read
 * the exit code and both outputs, and the time-out test follows process ids that the shell wrote
 * to a file. What ends in the background is polled for with a limit.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/child_process.hpp"
#include "support/child_process.hpp"
#include "support/fake_program_files.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Children of this process that ended and were not reaped.
int zombie_children() {
  // Entries without a readable stat file, or whose process ends during the scan, are skipped.
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one. In "12 (a) b) Z 7", `close + 2` lands on the Z, and 7 is the
    // parent.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %ld", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && state == 'Z') ++n;
  }
  return n;
}

ChildCommand command(std::string program, std::vector<std::string> args = {},
                     std::optional<fs::path> working_dir = std::nullopt) {
  ChildCommand c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.working_dir = std::move(working_dir);
  return c;
}

// Signal 0 only asks whether the process exists. An ended process that nobody has reaped still
// answers, so state Z counts as gone too.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(SpawnDetached, StartsWithTheGivenFolderEnvironmentAndOnlyStdio) {
  test::TempEnv env;
  auto program = env.root() / "tool.exe";
  test::FakeProgramFiles::write_recorder(program);
  // A descriptor of this process that a child must not get.
  int opened = ::open("/dev/null", O_RDONLY);
  // F_DUPFD gives the lowest free number from 50 up and leaves close-on-exec off, so the child
  // would inherit this descriptor unless spawn_detached prevents it. It stays open until the
  // launch is recorded.
  int leaked = ::fcntl(opened, F_DUPFD, 50);
  ::close(opened);
  ASSERT_GE(leaked, 50);
  ChildCommand c;
  c.program = program.string();
  // A space, an empty argument and a non-ASCII letter would each show up if the arguments were
  // joined, split or re-encoded on the way.
  c.args = {"a b", "", "ü"};
  c.working_dir = env.home();
  c.set_env("VELQOR_CHILD_TEST", "one");
  c.set_env("VELQOR_CHILD_TEST", "two");
  c.set_env("velqor_child_test", "lower");
  spawn_detached(c);
  auto launch = test::FakeProgramFiles::wait_for_launch(program);
  ::close(leaked);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->args, c.args);
  // The working directory is reported with links resolved, so the expected path is resolved as
  // well.
  EXPECT_EQ(launch->cwd, fs::canonical(env.home()).string());
  EXPECT_EQ(launch->env["VELQOR_CHILD_TEST"], "two");
  EXPECT_EQ(launch->env["velqor_child_test"], "lower");
  EXPECT_EQ(launch->env["HOME"], env.home().string());
  EXPECT_EQ(std::count(launch->fds.begin(), launch->fds.end(), leaked), 0);
  EXPECT_EQ(std::count(launch->fds.begin(), launch->fds.end(), 2), 1);
}

TEST(SpawnDetached, ChildrenAreReapedWhenTheyEnd) {
  for (int i = 0; i < 5; ++i) spawn_detached(command("/bin/true"));
  EXPECT_TRUE(test::wait_until([] { return zombie_children() == 0; }, 5s));
}

TEST(SpawnDetached, StartFailuresCarryTheSystemsText) {
  test::TempEnv env;
  struct Case {
    ChildCommand command;
    const char* text;
  };
  test::write_text(env.root() / "plain.exe", "#!/bin/sh\n");
  // The second file exists but has no execute permission. In the third case the program is fine
  // and the missing working folder is what fails.
  const Case cases[] = {
      {command((env.root() / "missing.exe").string()), "No such file or directory"},
      {command((env.root() / "plain.exe").string()), "Permission denied"},
      {command("/bin/true", {}, env.root() / "gone"), "No such file or directory"},
  };
  for (auto& c : cases) {
    try {
      spawn_detached(c.command);
      ADD_FAILURE() << c.command.program;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.command.program;
    }
  }
  // A bare name is looked up on PATH only.
  env.set("PATH", (env.root() / "empty").string());
  EXPECT_THROW(spawn_detached(command("true")), Error);
}

TEST(RunCaptured, KeepsOutputAndErrorApart) {
  auto r = run_captured(command("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}), 10s);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  // Large output on both pipes does not stall the child.
  auto big = run_captured(
      command("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"}), 10s);
  EXPECT_EQ(big.exit_code, 0);
  // All of this output is zero bytes, so the sizes also show that nothing is cut at a NUL.
  EXPECT_EQ(big.out.size(), 300000u);
  EXPECT_EQ(big.err.size(), 200000u);
  auto killed = run_captured(command("/bin/sh", {"-c", "kill -9 $$"}), 10s);
  // A child ended by a signal has no exit code of its own, so none may be reported.
  EXPECT_FALSE(killed.exit_code);
}

TEST(RunCaptured, TimeOutKillsTheChildAndItsGroup) {
  test::TempEnv env;
  auto pid_file = env.root() / "pids";
  auto started = std::chrono::steady_clock::now();
  // The shell writes the id of its background sleep first and its own second, the order in which
  // they are read below. `wait` keeps the shell alive past the limit.
  auto c = command("/bin/sh", {"-c", "sleep 30 & echo $! > \"$PIDS\"; echo $$ >> \"$PIDS\"; wait"});
  c.set_env("PIDS", pid_file.string());
  EXPECT_THROW(run_captured(c, 500ms), Error);
  // Well under the 30 seconds of the sleep, so the call cannot have waited for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  std::ifstream in(pid_file);
  pid_t grandchild = 0, child = 0;
  in >> grandchild >> child;
  // An unread id stays 0, and kill with 0 would address the test's own process group.
  ASSERT_GT(grandchild, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(test::wait_until([&] { return process_gone(grandchild) && process_gone(child); }, 5s));
}

}  // namespace
}  // namespace vq::platform
