#include "support/xvfb.hpp"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <vector>

namespace vq::test {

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
    if (wait_until([&] { return stdfs::exists(socket) || !s->running(); }, std::chrono::seconds(10)) && s->running()) {
      display_ = ":" + std::to_string(n);
      server_ = std::move(s);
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
