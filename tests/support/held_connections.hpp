#pragma once
// Connections held open by a forked child process, as a hostile local peer
// holds them: they cost this process's descriptor table nothing but the
// server's side, so a server's own limits are what a test sees. Each sends
// its first bytes (nothing, half a request) and then stalls, reading nothing;
// with `reopen`, a connection the server ends is opened again at once.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace vq::test {

struct HeldTarget {
  std::uint16_t tcp_port = 0;        // 127.0.0.1:port, or
  std::filesystem::path unix_path;  // a local socket
};

struct HeldOptions {
  std::size_t count = 0;
  std::string first_bytes;
  bool reopen = false;
};

class HeldConnections {
 public:
  HeldConnections(HeldTarget target, HeldOptions options);
  // Ends the child; its connections go with it.
  ~HeldConnections();
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  // Waits until every connection has been opened once.
  bool wait_opened(std::chrono::milliseconds timeout);
  // Waits until the server has ended at least n of them.
  bool wait_cut(long n, std::chrono::milliseconds timeout);
  long opened() const;  // reopenings included
  long cut() const;     // ended by the server
  long open_now() const;

  // Shared with the child.
  struct Counters {
    std::atomic<long> opened{0};
    std::atomic<long> cut{0};
    std::atomic<long> open_now{0};
  };

 private:
  std::size_t count_ = 0;
  Counters* counters_ = nullptr;
  pid_t pid_ = -1;
  int stop_fd_ = -1;  // closing it ends the child
};

}  // namespace vq::test
