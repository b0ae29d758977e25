#include "runtime/runtime.hpp"

#include <condition_variable>
#include <mutex>

#include "util/log.hpp"

namespace vq {

namespace {

unsigned blocking_threads() { return std::max(4u, std::thread::hardware_concurrency()); }

// A blocking job hands its result back to the context that started it, so
// that context must outlive every job already on the pool: destroyed while a
// job posts to it, its strands destroy the waiting coroutine on the pool's
// thread, after the services the coroutine's objects need are gone. When
// every pool thread has taken one job of this barrier, every job queued
// before it has ended. A job that never ends (one waiting on the stopped
// runtime) is given up on after a while.
void wait_for_blocking_jobs() {
  auto& pool = blocking_pool();
  if (pool.get_executor().running_in_this_thread()) return;
  struct Barrier {
    std::mutex m;
    std::condition_variable cv;
    unsigned arrived = 0;
    bool released = false;
  };
  auto b = std::make_shared<Barrier>();
  const unsigned n = blocking_threads();
  for (unsigned i = 0; i < n; ++i)
    asio::post(pool, [b, n] {
      std::unique_lock lock(b->m);
      if (++b->arrived == n) b->cv.notify_all();
      // Held until all have arrived, so each thread takes exactly one.
      b->cv.wait(lock, [&] { return b->released; });
    });
  std::unique_lock lock(b->m);
  b->cv.wait_for(lock, std::chrono::seconds(10), [&] { return b->arrived == n; });
  b->released = true;
  b->cv.notify_all();
}

}  // namespace

Runtime::Runtime(unsigned threads) : guard_(io_.get_executor()) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
  wait_for_blocking_jobs();
}

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  for (auto& t : threads_)
    if (t.joinable()) t.detach();
  threads_.clear();
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(blocking_threads());
  return pool;
}

void spawn(asio::any_io_executor ex, std::function<awaitable<void>()> task, const char* area) {
  asio::co_spawn(ex, [t = std::move(task)]() -> awaitable<void> { co_await t(); },
                 [area](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (...) {
                     log::f("{} task failed: {}", area, current_exception_text());
                   }
                 });
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

}  // namespace vq
