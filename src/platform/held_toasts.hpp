#pragma once
// Toasts kept alive for their click until the notification server reports
// them closed. A server that never does would keep each one, and what it
// holds, for the life of the process: one held past the limit is let go.
// Used from one thread (the GTK main thread).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace vq::platform {

class HeldToasts {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HeldToasts(Clock::duration limit) : limit_(limit) {}

  // Holds a toast; `release` runs once, when it is closed or expires.
  std::uint64_t hold(std::function<void()> release, Clock::time_point now);
  // The server closed it.
  void closed(std::uint64_t id);
  // Lets go of every toast held for the limit or longer.
  void expire(Clock::time_point now);
  std::size_t size() const { return held_.size(); }
  Clock::duration limit() const { return limit_; }

 private:
  struct Held {
    Clock::time_point since;
    std::function<void()> release;
  };
  void release(std::map<std::uint64_t, Held>::iterator it);

  Clock::duration limit_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Held> held_;
};

}  // namespace vq::platform
