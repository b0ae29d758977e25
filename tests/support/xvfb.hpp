#pragma once
// A private X server for one test or tool run. The server picks its own free
// display (-displayfd), so starts of ours and of other programs on the
// machine never take one display twice.
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.hpp"

namespace vq::test {

class Xvfb {
 public:
  // The Xvfb program, or nullopt when it is not installed.
  static std::optional<std::string> program();
  explicit Xvfb(const std::string& program, const std::string& screen = "1600x1000x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  bool ok() const { return server_ != nullptr; }
  pid_t server_pid() const { return server_ ? server_->pid() : -1; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

}  // namespace vq::test
