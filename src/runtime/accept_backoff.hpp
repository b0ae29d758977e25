#pragma once
// What an accept loop does when accepting fails for a passing reason (out of
// descriptors or memory, an aborted connection): wait a little, longer each
// time, and accept again, so the listener stays while its status says it
// listens.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>

#include "runtime/async.hpp"

namespace vq {

// False for the errors that mean the listener itself is gone.
inline bool accept_error_passes(int err) {
  return err != EBADF && err != EINVAL && err != ENOTSOCK && err != EOPNOTSUPP && err != ECANCELED;
}

// How many ready connections one wake of an accept loop takes at most before
// it lets the listener's other work (and shutdown) run.
inline constexpr std::size_t kAcceptBurst = 256;

class AcceptBackoff {
 public:
  // False when the shutdown signal came first; a listener without one just waits.
  awaitable<bool> wait(const std::shared_ptr<CancelSignal>& shutdown = nullptr) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
    delay_ = std::min(delay_ * 2, kMax);
    boost::system::error_code ec;
    if (!shutdown) {
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      co_return true;
    }
    auto r = co_await (shutdown->wait() || timer.async_wait(asio::redirect_error(use_awaitable, ec)));
    co_return r.index() == 1 && !shutdown->cancelled();
  }
  void reset() { delay_ = kFirst; }

 private:
  static constexpr std::chrono::milliseconds kFirst{20};
  static constexpr std::chrono::milliseconds kMax{1000};
  std::chrono::milliseconds delay_ = kFirst;
};

}  // namespace vq
