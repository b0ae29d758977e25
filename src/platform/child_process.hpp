#pragma once
// Child processes: CAD programs started and left running, and short helper
// programs (reg.exe) run to their end with their output captured. On Linux
// both go through posix_spawn; only stdin, stdout and stderr reach the child.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vq::platform {

struct ChildCommand {
  // A path, or a bare name looked up on PATH (and only there).
  std::string program;
  std::vector<std::string> args;
  // Not set: the application's own.
  std::optional<std::filesystem::path> working_dir;
  // Set over the inherited environment, in order; nothing is removed.
  std::vector<std::pair<std::string, std::string>> env;

  // Sets a variable; one already set under the same name (as the host
  // compares names) is replaced in place.
  void set_env(std::string name, std::string value);
  // The value this command sets for the name, if any.
  const std::string* env_value(std::string_view name) const;
};

// Starts the command with stdin, stdout and stderr inherited and returns once
// the process exists; it is never waited for, but reaped when it exits (no
// process-wide SIGCHLD handler). Throws vq::Error with the system's text when
// it cannot be started.
void spawn_detached(const ChildCommand& command);

struct CapturedRun {
  std::optional<int> exit_code;  // nothing when a signal ended it
  std::string out;
  std::string err;
};

// Runs the command to its end (stdin from /dev/null) and keeps stdout and
// stderr apart. At the time-out the child and its process group are killed
// and this throws vq::Error; so does a start failure (the system's text).
CapturedRun run_captured(const ChildCommand& command, std::chrono::milliseconds timeout);

}  // namespace vq::platform
