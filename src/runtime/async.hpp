#pragma once
// Small async primitives built on Asio's concurrent channels.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "runtime/runtime.hpp"
#include "runtime/teardown.hpp"

namespace vq {

template <typename T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// Counting semaphore: acquire waits for a permit, try_acquire never waits.
class Semaphore {
 public:
  Semaphore(asio::any_io_executor ex, std::size_t permits) : ch_(ex, permits), teardown_(ChannelTeardown::of(ex)) {}
  awaitable<void> acquire() { co_await ch_.async_send(boost::system::error_code{}, use_awaitable); }
  bool try_acquire() { return ch_.try_send(boost::system::error_code{}); }
  // A permit held by a coroutine destroyed unrun at teardown is not returned.
  void release() {
    if (!teardown_.down()) ch_.try_receive([](boost::system::error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
  ChannelTeardown& teardown_;
};

// Permit returned when it goes out of scope, on every path.
class Permit {
 public:
  Permit() = default;
  explicit Permit(Semaphore* s) : s_(s) {}
  Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Permit& operator=(Permit&& o) noexcept {
    reset();
    s_ = std::exchange(o.s_, nullptr);
    return *this;
  }
  ~Permit() { reset(); }
  void reset() {
    if (s_) s_->release();
    s_ = nullptr;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  Semaphore* s_ = nullptr;
};

inline awaitable<Permit> acquire_permit(Semaphore& s) {
  co_await s.acquire();
  co_return Permit(&s);
}

// Mutex for coroutines: lock() suspends instead of blocking the thread.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex) : sem_(ex, 1) {}
  awaitable<Permit> lock() { co_return co_await acquire_permit(sem_); }
  Permit try_lock() { return sem_.try_acquire() ? Permit(&sem_) : Permit(); }

 private:
  Semaphore sem_;
};

// A one-way cancel flag that wakes every waiter; safe from any thread.
class CancelSignal {
 public:
  explicit CancelSignal(asio::any_io_executor ex) : ch_(ex, 0) {}
  void cancel() {
    cancelled_ = true;
    ch_.close();
  }
  bool cancelled() const { return cancelled_; }
  // Completes when cancel() is called (at once when it already was).
  awaitable<void> wait() {
    if (cancelled_) co_return;
    boost::system::error_code ec;
    co_await ch_.async_receive(asio::redirect_error(use_awaitable, ec));
  }

 private:
  std::atomic<bool> cancelled_{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace vq
