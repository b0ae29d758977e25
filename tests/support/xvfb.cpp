#include "support/xvfb.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <vector>

#include "platform/read_line.hpp"

namespace vq::test {
namespace {

// The display number the server writes once it listens ("N\n"); nothing
// when it exits or says nothing within the time.
std::optional<int> read_display(int fd, std::chrono::milliseconds timeout) {
  auto line = platform::read_line(fd, timeout, 16);
  if (!line || line->empty() || line->size() > 6) return std::nullopt;
  for (char c : *line)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return std::stoi(*line);
}

}  // namespace

std::optional<std::string> Xvfb::program() {
  for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"})
    if (::access(p, X_OK) == 0) return p;
  return std::nullopt;
}

Xvfb::Xvfb(const std::string& program, const std::string& screen) {
  // Close-on-exec, so that children other threads start meanwhile do not
  // hold the pipe; the server gets its end as descriptor 3.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::unique_ptr<ChildProcess> s;
  try {
    s = std::make_unique<ChildProcess>(
        program, std::vector<std::string>{"-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"},
        std::map<std::string, std::optional<std::string>>{}, std::nullopt, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  auto number = read_display(fds[0], std::chrono::seconds(20));
  ::close(fds[0]);
  if (number && s->running()) {
    display_ = ":" + std::to_string(*number);
    server_ = std::move(s);
  } else if (s->running()) {
    s->signal(SIGTERM);
    s->wait(std::chrono::seconds(5));
  }
}

Xvfb::~Xvfb() {
  if (server_) {
    server_->signal(SIGTERM);
    server_->wait(std::chrono::seconds(5));
  }
}

}  // namespace vq::test
