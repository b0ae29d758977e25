#include "support/xvfb.hpp"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <vector>

namespace vq::test {
namespace {

std::optional<pid_t> lock_pid(int display) {
  std::ifstream in("/tmp/.X" + std::to_string(display) + "-lock");
  long pid = 0;
  if (!(in >> pid)) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::optional<std::string> Xvfb::program() {
  for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"})
    if (::access(p, X_OK) == 0) return p;
  return std::nullopt;
}

Xvfb::Xvfb(const std::string& program, const std::string& screen) {
  namespace stdfs = std::filesystem;
  for (int n = 90 + ::getpid() % 50; n < 400 && !server_; ++n) {
    if (stdfs::exists("/tmp/.X" + std::to_string(n) + "-lock") || stdfs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
      continue;
    auto s = std::make_unique<ChildProcess>(
        program, std::vector<std::string>{":" + std::to_string(n), "-screen", "0", screen, "-nolisten", "tcp"});
    auto socket = "/tmp/.X11-unix/X" + std::to_string(n);
    // Another run may start the same number at the same moment: its socket
    // shows before ours gives up, so the display is ours only when the lock
    // (written whole, then linked) names our server.
    if (wait_until([&] { return stdfs::exists(socket) || !s->running(); }, std::chrono::seconds(10)) && s->running() &&
        lock_pid(n) == s->pid()) {
      display_ = ":" + std::to_string(n);
      server_ = std::move(s);
    } else if (s->running()) {
      s->signal(SIGTERM);
      s->wait(std::chrono::seconds(5));
    }
  }
}

Xvfb::~Xvfb() {
  if (server_) {
    server_->signal(SIGTERM);
    server_->wait(std::chrono::seconds(5));
  }
}

}  // namespace vq::test
