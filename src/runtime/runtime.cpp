#include "runtime/runtime.hpp"

#include "util/log.hpp"

namespace vq {

Runtime::Runtime(unsigned threads) : guard_(io_.get_executor()) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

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
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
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
