#pragma once
// Starts a program as a child process (inheriting this process's environment
// plus overrides) and waits for it with a deadline. Killed when it goes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vq::test {

class ChildProcess {
 public:
  // `env` entries with nullopt are removed from the child's environment.
  // `fd3`, when given, is the child's descriptor 3 (a pipe it writes to).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {},
               const std::optional<std::string>& output_file = std::nullopt, int fd3 = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // The exit code, or nullopt when it is still running at the deadline or died of a signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Waits until pred() holds, polling; false at the deadline.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    struct timespec ts{0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return true;
}

// Runs `body` in a forked child and returns its exit code (the value body
// returned, such as a bitmask of failed checks), or -1 when it died of a
// signal. For work that must not touch this process: a lowered limit, another
// user id. The child runs only `body`: no threads, no test framework.
int run_in_child(const std::function<int()>& body);

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input);

// The built studio executable (each test program knows the build folder).
inline std::string studio_executable() {
#ifdef VELQOR_BINARY_DIR
  return std::string(VELQOR_BINARY_DIR) + "/velqor-studio";
#else
  return "velqor-studio";
#endif
}

// `executable` linked (or, across file systems, copied) alone into `dir`;
// returns the new path.
std::string executable_alone(const std::string& executable, const std::filesystem::path& dir);

// The studio executable alone in `dir`: a build without the desktop module
// beside it. Inline, as studio_executable(), for the test program's build folder.
inline std::string studio_executable_alone(const std::filesystem::path& dir) {
  return executable_alone(studio_executable(), dir);
}

// A child whose standard input and output are pipes of this process, written
// and read a line at a time: an MCP client's view of a stdio server.
// Standard error goes to /dev/null. The destructor ends input and reaps it.
class StdioChild {
 public:
  StdioChild(const std::string& program, const std::vector<std::string>& args);
  ~StdioChild();
  StdioChild(const StdioChild&) = delete;
  StdioChild& operator=(const StdioChild&) = delete;

  pid_t pid() const { return pid_; }
  void write_line(const std::string& line);
  // The next output line without its LF; false at the end of output.
  bool read_line(std::string& line);

  struct Exit {
    int code = -1;          // -1 when it died of a signal
    long peak_rss_kib = 0;  // the child's largest resident set
  };
  // Ends input, reads output to its end and reaps the child.
  Exit finish();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  std::optional<Exit> exit_;
};

}  // namespace vq::test
