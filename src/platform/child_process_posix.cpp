/*
 * Starts child processes through posix_spawn, either left running or run to their end with output
 * captured. Both ways go through start, which adds the descriptor clean-up, working folder, signal
 * state and environment to the redirections its caller has prepared. A detached child gets a small
 * thread that waits for it. A captured one is read through two pipes under a single deadline and
 * is reaped before the result is returned or the time-out thrown.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "platform/path_rules.hpp"
#include "util/error.hpp"

extern char** environ;

namespace vq::platform {

void ChildCommand::set_env(std::string name, std::string value) {
  const auto& rules = host_path_rules();
  for (auto& [n, v] : env) {
    if (rules.same_text(n, name)) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
}

const std::string* ChildCommand::env_value(std::string_view name) const {
  const auto& rules = host_path_rules();
  for (auto& [n, v] : env)
    if (rules.same_text(n, name)) return &v;
  return nullptr;
}

namespace {

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  explicit SpawnAttr(bool own_group) {
    ::posix_spawnattr_init(&attr_);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      ::posix_spawnattr_setpgroup(&attr_, 0);
    }
    // A runtime thread's blocked signals and ignored SIGPIPE must not reach
    // the child.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Copies this process's environment and lays the command's variables over it. The "=" in the
// prefix keeps names apart: setting PATH drops "PATH=..." but leaves "PATH_EXTRA=..." alone. When
// a name occurs twice in c.env, the later value wins.
std::vector<std::string> child_environment(const ChildCommand& c) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  for (auto& [name, value] : c.env) {
    auto prefix = name + "=";
    std::erase_if(out, [&](const std::string& s) { return s.starts_with(prefix); });
    out.push_back(prefix + value);
  }
  return out;
}

// The result points into the given strings and ends with the null that exec expects. The vector
// must therefore outlive the spawn call and must not change in between.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts the child; the file actions already hold the caller's redirections.
pid_t start(const ChildCommand& c, FileActions& fa, bool own_group) {
  // Descriptors of this process (listeners, database, pipes of other
  // children) stay here.
  ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  // File actions run in the order they were added, before the program is executed. A relative
  // program path containing a slash is thus resolved against this folder, not the parent's.
  if (c.working_dir) ::posix_spawn_file_actions_addchdir_np(fa.get(), c.working_dir->c_str());
  SpawnAttr attr(own_group);
  std::vector<std::string> argv_texts;
  argv_texts.push_back(c.program);
  argv_texts.insert(argv_texts.end(), c.args.begin(), c.args.end());
  auto env_texts = child_environment(c);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  pid_t pid = -1;
  const bool bare = c.program.find('/') == std::string::npos;
  int rc = bare ? ::posix_spawnp(&pid, c.program.c_str(), fa.get(), attr.get(), argv.data(), envp.data())
                : ::posix_spawn(&pid, c.program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) throw Error(std::strerror(rc));
  return pid;
}

// Resets the descriptor to -1, so a second call does nothing and cannot close a number that has
// since been reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

void spawn_detached(const ChildCommand& command) {
  FileActions fa;
  pid_t pid = start(command, fa, false);
  // Reaps exactly this child when it ends; other waits of the process are
  // left alone.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

CapturedRun run_captured(const ChildCommand& command, std::chrono::milliseconds timeout) {
  // Taken before the spawn, so starting the child counts against the time-out too.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; the copies
  // made by dup2 as 1 and 2 do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw Error(std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first because the close calls may overwrite errno.
    int e = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    throw Error(std::strerror(e));
  }
  pid_t pid = -1;
  {
    FileActions fa;
    ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(fa.get(), out_pipe[1], 1);
    ::posix_spawn_file_actions_adddup2(fa.get(), err_pipe[1], 2);
    try {
      pid = start(command, fa, true);
    } catch (...) {
      for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
      throw;
    }
  }
  // The parent must drop its write ends, or the pipes would never report end of file and each run
  // would last until the time-out.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);

  CapturedRun run;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&run.out, &run.err};
  bool timed_out = false;
  int status = 0;
  bool reaped = false;
  for (;;) {
    pollfd p[2];
    int n = 0;
    // Maps poll slots back to streams. Once stdout has closed, stderr sits in p[0] with which[0] =
    // 1, so its bytes still reach run.err.
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = {fds[i], POLLIN, 0};
      which[n++] = i;
    }
    if (n == 0) {
      // Both pipes closed: wait for the exit itself within the same limit.
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
        break;
      }
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Recomputed each round, so a child that keeps writing cannot extend the limit. A rest below
    // one millisecond truncates to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int rc = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // A hang-up can arrive with data still in the pipe, so it also leads to a read; the stream
      // is closed only when read returns 0 or fails with something other than EINTR.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = which[k];
      char buf[65536];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(fds[i]);
      }
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  if (!reaped) {
    // The child leads its own group, whose id equals its pid, so the negative pid also reaches
    // helpers it started that stayed in the group.
    if (timed_out) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Thrown only after the pipes are closed and the child is reaped; output captured so far is
  // dropped.
  if (timed_out)
    throw Error(fmt::format("{}: no answer within {} ms; stopped", command.program, timeout.count()));
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace vq::platform
