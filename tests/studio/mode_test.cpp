#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "studio/mode.hpp"
#include "support/child_process.hpp"
#include "support/temp_env.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

TEST(Mode, ArgumentTable) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
  };
  const Case cases[] = {
      {{"velqor-studio"}, Mode::Desktop},
      {{}, Mode::Desktop},
      {{"velqor-studio", "--mcp-stdio"}, Mode::McpStdio},
      {{"velqor-studio", "--verbose", "--mcp-stdio", "x"}, Mode::McpStdio},
      {{"--mcp-stdio"}, Mode::McpStdio},                  // the program's own slot is compared too
      {{"velqor-studio", "--autostart", "--mcp-stdio"}, Mode::McpStdio},
      {{"velqor-studio", "--mcp-stdio=1"}, Mode::Desktop},
      {{"velqor-studio", "--MCP-STDIO"}, Mode::Desktop},
      {{"velqor-studio", "--Mcp-stdio"}, Mode::Desktop},
      {{"velqor-studio", "-mcp-stdio"}, Mode::Desktop},
      {{"velqor-studio", "--mcp-stdio "}, Mode::Desktop},
      {{"velqor-studio", " --mcp-stdio"}, Mode::Desktop},
      {{"velqor-studio", "--mcp- stdio"}, Mode::Desktop},
      {{"velqor-studio", "--mcp_stdio"}, Mode::Desktop},
      {{"velqor-studio", std::string("--mcp-stdio\0x", 13)}, Mode::Desktop},
      {{"velqor-studio", "velqor://open?x=--mcp-stdio"}, Mode::Desktop},
      {{"velqor-studio", "--autostart"}, Mode::Desktop},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(select_mode(c.args), c.mode) << shown;
  }
}

struct ProcessResult {
  bool exited = false;
  int code = -1;
  std::string err;
};

enum class Stdin { ClosedPipe, NoDescriptor };

// Runs the built executable with its input ended (a pipe whose writer is
// gone, or no descriptor 0 at all), waiting at most `limit` for it to end
// (it is killed after that).
ProcessResult run_studio(const std::vector<std::string>& args, Stdin in, std::chrono::milliseconds limit) {
  std::string exe = std::string(VELQOR_BINARY_DIR) + "/velqor-studio";
  int errpipe[2], inpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0 || ::pipe2(inpipe, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(errpipe[1], 2);
    if (in == Stdin::ClosedPipe) ::dup2(inpipe[0], 0);
    else ::close(0);
    std::vector<char*> argv;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(errpipe[1]);
  ::close(inpipe[0]);
  ::close(inpipe[1]);  // the client hangs up
  ProcessResult r;
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pollfd p{errpipe[0], POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char buf[512];
      ssize_t n = ::read(errpipe[0], buf, sizeof buf);
      if (n > 0) r.err.append(buf, static_cast<std::size_t>(n));
    }
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.exited = WIFEXITED(status);
      r.code = r.exited ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
  }
  ::close(errpipe[0]);
  return r;
}

TEST(Mode, McpStdioEndsWhenInputIsClosed) {
  test::TempEnv env;
  for (auto in : {Stdin::ClosedPipe, Stdin::NoDescriptor}) {
    for (const auto& args : {std::vector<std::string>{"--mcp-stdio"},
                             std::vector<std::string>{"--autostart", "--mcp-stdio", "extra"}}) {
      auto r = run_studio(args, in, 10s);
      EXPECT_TRUE(r.exited) << "still running or killed; stderr: " << r.err;
      EXPECT_EQ(r.code, 0) << r.err;
    }
  }
  // The stdio mode does no database or data-folder work.
  EXPECT_FALSE(std::filesystem::exists(env.appdata() / "@velqor"));
  EXPECT_FALSE(std::filesystem::exists(env.home() / ".config" / "@velqor"));
}

// "Max open files" of a running process: {soft, hard}, or nothing.
std::optional<std::pair<std::string, std::string>> open_files_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(14));
    std::pair<std::string, std::string> v;
    words >> v.first >> v.second;
    return v;
  }
  return std::nullopt;
}

// The process entry raises its soft limit on open descriptors to the hard
// one, as servers do: under the usual soft limit of 1,024 a thousand idle
// local connections would run the studio out of descriptors. Started with a
// soft limit of 256, the process soon runs with the hard one.
TEST(Mode, EntryRaisesTheSoftDescriptorLimit) {
  test::TempEnv env;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::optional<test::StdioChild> child;
  try {
    child.emplace(test::studio_executable(), std::vector<std::string>{"--mcp-stdio"});
  } catch (...) {
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(child);
  std::optional<std::pair<std::string, std::string>> seen;
  auto raised = [&] {
    seen = open_files_limit(child->pid());
    return seen && seen->first == seen->second;
  };
  EXPECT_TRUE(test::wait_until(raised, 10s)) << (seen ? seen->first + " of " + seen->second : "no limits");
  EXPECT_EQ(child->finish().code, 0);
}

}  // namespace
}  // namespace vq
