/*
 * Collects bytes with poll and read until a line end, the end of the stream, the size bound or one
 * overall deadline.
 */
#include "platform/read_line.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vq::platform {

std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout, std::size_t max) {
  std::string buf;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[4096];
  // One byte past the bound is read to tell a line at the bound from a longer one.
  while (buf.size() <= max) {
    // Recomputed on each pass, so neither a slow writer nor an interrupted call extends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    // With max 5, "hello" and its line end are 6 bytes and pass, while 6 bytes without a line end
    // leave the loop with nothing.
    const std::size_t want = std::min(sizeof chunk, max + 1 - buf.size());
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return buf.empty() ? std::nullopt : std::optional<std::string>(std::move(buf));
    const std::size_t from = buf.size();
    buf.append(chunk, static_cast<std::size_t>(n));
    if (auto nl = buf.find('\n', from); nl != std::string::npos) {
      if (nl > max) return std::nullopt;
      buf.resize(nl);
      return buf;
    }
  }
  return std::nullopt;
}

}  // namespace vq::platform
