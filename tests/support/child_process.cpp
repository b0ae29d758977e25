/*
 * Starts programs with posix_spawn and gives a test three ways to deal with them: a process that
 * is polled, signalled and waited for; a one-shot run that feeds the input and collects the
 * output; and a line-by-line talk over pipes. run_in_child instead forks and runs a function of
 * this program. A pid is valid only until its status has been collected, so both classes remember
 * that they have reaped. The line-based child closes its input, drains its output and then reaps;
 * another order could block for ever.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vq::test {

int run_in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Stays 125 when body throws, so an exception shows as a failing exit code and never unwinds
    // into the copied stack of the parent.
    int code = 125;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::optional<std::string>& output_file, int fd3) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Splits at the first '=', so A=b=c gives the name A and the value b=c.
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) merged[k] = *v;
    else merged.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // These pointers refer to the strings' own buffers, so env_strings must be complete before the
  // first data() and stay untouched until the spawn; growth would move short strings. The same
  // holds for argv_strings.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (output_file) {
    posix_spawn_file_actions_addopen(&fa, 1, output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in order: descriptor 1 is the opened file by now, so errors land in the
    // same file and share its offset.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a kill reaches the child's own children too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  // running() comes first because it reaps a child that has already ended; only a live one has its
  // whole group killed through the negative pid.
  if (pid_ > 0 && running()) {
    ::kill(-pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

bool ChildProcess::running() {
  if (reaped_) return false;
  int st = 0;
  // waitpid yields a status only once, so it is kept in status_ for wait(). It returns 0 while the
  // child lives; an error counts as not running.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return r == 0;
}

void ChildProcess::signal(int sig) {
  // After reaping, the kernel may give the number to another process, which the signal would then
  // hit.
  if (!reaped_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (!wait_until([&] { return !running(); }, timeout)) return std::nullopt;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

namespace {

void drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    into.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child. If it inherited in[1], it would hold
  // its own input open and never see the end of it. The duplicates made by dup2 do not carry the
  // flag.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");
  ChildResult r;
  // Input, output and errors move at the same time. A child that fills one pipe while this side is
  // busy with another would otherwise stall both.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  std::thread errs([&] { drain(err[0], r.err); });
  drain(out[0], r.out);
  writer.join();
  errs.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string executable_alone(const std::string& executable, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto target = dir / std::filesystem::path(executable).filename();
  std::error_code ec;
  std::filesystem::create_hard_link(executable, target, ec);
  if (ec) std::filesystem::copy_file(executable, target, std::filesystem::copy_options::overwrite_existing);
  return target.string();
}

StdioChild::StdioChild(const std::string& program, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (rc != 0) {
    ::close(in_);
    ::close(out_);
    throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }
}

StdioChild::~StdioChild() { finish(); }

void StdioChild::write_line(const std::string& text) {
  std::string l = text + "\n";
  for (std::size_t done = 0; done < l.size();) {
    ssize_t n = ::write(in_, l.data() + done, l.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to the child failed");
    done += static_cast<std::size_t>(n);
  }
}

bool StdioChild::read_line(std::string& line) {
  for (;;) {
    // One read may bring several lines or part of one, so the rest waits in pending_. With "a\nb"
    // held, the call returns "a" and keeps "b" for the next.
    auto lf = pending_.find('\n');
    if (lf != std::string::npos) {
      line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return true;
    }
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

StdioChild::Exit StdioChild::finish() {
  // Makes a second call, such as the destructor's after an explicit finish, return the stored
  // result instead of reaping twice.
  if (exit_) return *exit_;
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  std::string rest;
  // Reading on lets a child that is blocked on a full output pipe write out and exit.
  while (read_line(rest)) {
  }
  ::close(out_);
  out_ = -1;
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  exit_ = Exit{WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
  return *exit_;
}

}  // namespace vq::test
