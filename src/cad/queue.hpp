#pragma once
// The per-connection queues of the bridge and the one-shot reply of a pending
// request. Queues know how many sending sides are left: when the last one goes
// the receiver sees the end; when the receiver goes every push fails.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/deadline_watch.hpp"
#include "runtime/runtime.hpp"

namespace vq::cad {

namespace detail {

class Bell;

// The bells of one io_context. A parked waiter is a coroutine that may own
// the very bell it waits on, so when the context shuts down every parked
// waiter is destroyed here, and rings stop.
class BellRegistry : public asio::execution_context::service {
 public:
  using key_type = BellRegistry;
  explicit BellRegistry(asio::execution_context& ctx) : service(ctx) {}
  static BellRegistry& of(const asio::any_io_executor& ex);
  bool down() const { return down_.load(std::memory_order_acquire); }
  void add(Bell* b);
  void remove(Bell* b);

 private:
  void shutdown() override;
  std::mutex m_;
  std::vector<Bell*> bells_;
  std::atomic<bool> down_{false};
};

// A doorbell that remembers one ring until someone waits for it; each ring
// wakes one waiter, first come first served. The waiter is resumed from
// inside ring() when the ringing thread may run it there (its strand or
// io_context is this thread's), else handed to its executor: a reply, a
// frame for the writer or a frame for the session goes straight on without
// a trip through the run queue. So nobody rings while holding a lock that a
// waiter may take.
class Bell {
 public:
  explicit Bell(asio::any_io_executor ex);
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;
  // Parked waiters end as cancelled.
  ~Bell();

  // Queue ends and reply senders ring from their destructors, also from
  // coroutines destroyed unrun while the runtime tears down: nobody is woken
  // then.
  void ring();
  // How many waiters are parked now.
  std::size_t waiting() {
    std::lock_guard l(m_);
    return waiters_.size();
  }
  // Throws when the wait is cancelled, so a cancelled waiter never loops back.
  awaitable<void> wait() {
    if (take_ring()) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        [this](auto handler) { park(std::move(handler)); }, use_awaitable);
  }

 private:
  friend class BellRegistry;
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    asio::any_io_executor ex;  // the waiter's own, holding its work
    Handler handler;
  };

  bool take_ring();
  template <typename H>
  void park(H handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::prefer(asio::get_associated_executor(handler, ex_), asio::execution::outstanding_work.tracked);
    std::unique_lock l(m_);
    if (rung_) {
      // Rung between the first look and now: finish through the executor,
      // never inside the initiation.
      rung_ = false;
      l.unlock();
      hand_over(Waiter{0, std::move(ex), Handler(std::move(handler))}, {}, false);
      return;
    }
    auto id = ++next_id_;
    waiters_.push_back(Waiter{id, std::move(ex), Handler(std::move(handler))});
    if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel(id); });
  }
  void cancel(std::uint64_t id);
  // Resumes the waiter: from here when `may_run_here` and its executor
  // allows it, else through its executor.
  static void hand_over(Waiter w, boost::system::error_code ec, bool may_run_here);

  asio::any_io_executor ex_;
  BellRegistry& registry_;
  std::mutex m_;
  bool rung_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<Waiter> waiters_;
};

template <typename T>
struct QueueCore {
  QueueCore(asio::any_io_executor ex, std::size_t cap) : capacity(cap), data(ex), space(ex) {}
  std::mutex m;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool interrupted = false;
  Bell data;
  Bell space;
};
}  // namespace detail

enum class PushResult { ok, full, closed };

template <typename T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> c) : c_(std::move(c)) { attach(); }
  QueueSender(const QueueSender& o) : c_(o.c_) { attach(); }
  QueueSender(QueueSender&& o) noexcept : c_(std::move(o.c_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    reset();
    c_ = std::move(o.c_);
    return *this;
  }
  ~QueueSender() { reset(); }

  void reset() {
    if (!c_) return;
    bool last;
    {
      std::lock_guard l(c_->m);
      last = --c_->senders == 0;
    }
    if (last) c_->data.ring();
    c_.reset();
  }
  explicit operator bool() const { return c_ != nullptr; }
  std::size_t capacity() const { return c_ ? c_->capacity : 0; }

  // Never waits.
  PushResult try_push(T item) const {
    if (!c_) return PushResult::closed;
    {
      std::lock_guard l(c_->m);
      if (!c_->receiver_alive) return PushResult::closed;
      if (c_->items.size() >= c_->capacity) return PushResult::full;
      c_->items.push_back(std::move(item));
    }
    c_->data.ring();
    return PushResult::ok;
  }

  // Waits while the queue is full; false once the receiver is gone.
  awaitable<bool> push(T item) const {
    auto c = c_;  // this side may be reset while the push waits
    if (!c) co_return false;
    for (;;) {
      {
        std::lock_guard l(c->m);
        if (!c->receiver_alive) co_return false;
        if (c->items.size() < c->capacity) {
          c->items.push_back(std::move(item));
          break;
        }
      }
      co_await c->space.wait();
    }
    c->data.ring();
    co_return true;
  }

 private:
  void attach() {
    if (!c_) return;
    std::lock_guard l(c_->m);
    ++c_->senders;
  }
  std::shared_ptr<detail::QueueCore<T>> c_;
};

template <typename T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> c) : c_(std::move(c)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    close();
    c_ = std::move(o.c_);
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The next item; nothing once the queue is empty and no sender is left.
  // Also nothing once close() was called, even while this pop waits, and
  // nothing once the queue's Interrupter was used (items stay queued).
  awaitable<std::optional<T>> pop() {
    auto c = c_;
    if (!c) co_return std::nullopt;
    for (;;) {
      {
        std::unique_lock l(c->m);
        if (!c->receiver_alive || c->interrupted) co_return std::nullopt;
        if (!c->items.empty()) {
          T item = std::move(c->items.front());
          c->items.pop_front();
          l.unlock();
          c->space.ring();
          co_return std::optional<T>(std::move(item));
        }
        if (c->senders == 0) co_return std::nullopt;
      }
      co_await c->data.wait();
    }
  }

  // Ends every pop of this receiver from any thread: a wait of its own that
  // the receiver's owner needs no second waiter (and no race) for.
  class Interrupter {
   public:
    explicit Interrupter(std::shared_ptr<detail::QueueCore<T>> c) : c_(std::move(c)) {}
    void operator()() const {
      if (!c_) return;
      {
        std::lock_guard l(c_->m);
        c_->interrupted = true;
      }
      c_->data.ring();
    }

   private:
    std::shared_ptr<detail::QueueCore<T>> c_;
  };
  Interrupter interrupter() const { return Interrupter(c_); }

  // Lets go of the receiving side: queued items are dropped, pushes fail.
  void close() {
    if (!c_) return;
    {
      std::lock_guard l(c_->m);
      c_->receiver_alive = false;
      c_->items.clear();
    }
    c_->space.ring();
    c_->data.ring();
    c_.reset();
  }

 private:
  std::shared_ptr<detail::QueueCore<T>> c_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(asio::any_io_executor ex, std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>(ex, capacity);
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

// One value from one sender to one waiter. Dropping the sender unsent tells
// the waiter at once that no value will come.
template <typename T>
class OneShot {
  struct Core {
    explicit Core(asio::any_io_executor ex) : bell(ex) {}
    std::mutex m;
    std::optional<T> value;
    bool closed = false;
    // The wait in progress and whether its time ran out.
    std::uint64_t round = 0;
    bool expired = false;
    detail::Bell bell;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Core> c) : c_(std::move(c)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      drop();
      c_ = std::move(o.c_);
      return *this;
    }
    ~Sender() { drop(); }
    void send(T v) {
      if (!c_) return;
      {
        std::lock_guard l(c_->m);
        c_->value = std::move(v);
      }
      c_->bell.ring();
      c_.reset();
    }

   private:
    void drop() {
      if (!c_) return;
      {
        std::lock_guard l(c_->m);
        c_->closed = true;
      }
      c_->bell.ring();
      c_.reset();
    }
    std::shared_ptr<Core> c_;
  };

  enum class Outcome { value, closed, timeout };
  struct Waited {
    Outcome outcome;
    std::optional<T> value;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Core> c) : c_(std::move(c)) {}
    // Waits at most d (clamped so that huge waits never overflow the clock).
    // One wait on the bell: the deadline only rings it, so the value's sender
    // resumes this waiter directly, and a value in time leaves no timer to
    // cancel.
    awaitable<Waited> wait_for(std::chrono::steady_clock::duration d) {
      constexpr auto kFar = std::chrono::hours(24 * 365 * 50);
      if (d > kFar) d = kFar;
      if (auto w = poll()) co_return *w;
      std::uint64_t round;
      {
        std::lock_guard l(c_->m);
        round = ++c_->round;
        c_->expired = false;
      }
      auto ex = co_await asio::this_coro::executor;
      auto& watch = DeadlineWatch::of(ex);
      DeadlineWatch::Entry deadline(
          watch, watch.add(ex, std::chrono::steady_clock::now() + d, [w = std::weak_ptr<Core>(c_), round] {
            auto c = w.lock();
            if (!c) return;
            {
              std::lock_guard l(c->m);
              if (c->round != round) return;
              c->expired = true;
            }
            c->bell.ring();
          }));
      for (;;) {
        co_await c_->bell.wait();
        if (auto w = poll()) co_return *w;
        std::lock_guard l(c_->m);
        if (c_->round == round && c_->expired) co_return Waited{Outcome::timeout, std::nullopt};
      }
    }

   private:
    std::optional<Waited> poll() {
      std::lock_guard l(c_->m);
      if (c_->value) return Waited{Outcome::value, std::move(c_->value)};
      if (c_->closed) return Waited{Outcome::closed, std::nullopt};
      return std::nullopt;
    }
    std::shared_ptr<Core> c_;
  };

  static std::pair<Sender, Receiver> make(asio::any_io_executor ex) {
    auto c = std::make_shared<Core>(ex);
    return {Sender(c), Receiver(c)};
  }
};

}  // namespace vq::cad
