#pragma once
// The asynchronous runtime: one multi-thread io_context for tasks, servers and
// timers, and a separate pool for blocking work (SQL, files, child processes).
#include <boost/asio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "util/error.hpp"

namespace vq {

namespace asio = boost::asio;
template <typename T = void>
using awaitable = asio::awaitable<T>;
using asio::use_awaitable;

class Runtime {
 public:
  // threads == 0 picks the hardware concurrency (at least 2).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Stops the io_context and joins its threads; idempotent.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The process-wide pool for blocking work.
asio::thread_pool& blocking_pool();

// Runs f on the blocking pool and resumes the caller on its own executor.
// An exception thrown by f reaches the caller as vq::Error with its text (a
// subclass of vq::Error keeps its type). The result need not be
// default-constructible.
//
// The pool thread holds no work on the caller's executor once it has posted
// the resumption, so a runtime torn down right after the caller finishes is
// never touched from the pool afterwards.
template <typename F>
awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(use_awaitable), void()>(
      [&](auto handler) {
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.untracked);
        asio::post(blocking_pool(), [&, handler = std::move(handler), home]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
            } else {
              result.emplace(f());
            }
          } catch (const Error&) {
            error = std::current_exception();
          } catch (...) {
            error = std::make_exception_ptr(Error(current_exception_text()));
          }
          asio::post(home, std::move(handler));
        });
      },
      use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Starts a detached task; an escaping exception is logged, never rethrown.
void spawn(asio::any_io_executor ex, std::function<awaitable<void>()> task, const char* area = "[runtime]");

// Sleeps for d on the current executor.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace vq
