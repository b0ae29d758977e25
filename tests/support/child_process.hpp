#pragma once
// Starts a program as a child process (inheriting this process's environment
// plus overrides) and waits for it with a deadline. Killed when it goes.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vq::test {

class ChildProcess {
 public:
  // `env` entries with nullopt are removed from the child's environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {},
               const std::optional<std::string>& output_file = std::nullopt);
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

}  // namespace vq::test
