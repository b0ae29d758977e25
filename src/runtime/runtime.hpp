#pragma once
// The asynchronous runtime: one multi-thread io_context for tasks, servers and
// timers, and a separate pool for blocking work (SQL, files, child processes).
#include <boost/asio.hpp>

#include <functional>
#include <optional>
#include <memory>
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
  // Hint 1 keeps a chain of work on the thread that started it: a handler's
  // own posts and the epoll run stay with that thread instead of waking an
  // idle one for each socket event (two futex hand-offs per round trip on a
  // loopback call). Posts from other threads (the blocking pool, the shell,
  // the HTTP transfer thread) still wake an idle thread, so all threads keep
  // serving. Long CPU work belongs on the blocking pool: while a handler runs,
  // socket events wait for it unless another thread is awake.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The process-wide pool for blocking work.
asio::thread_pool& blocking_pool();

// Runs f on the blocking pool and resumes the caller on its own executor.
// An exception thrown by f reaches the caller as vq::Error with its text.
//
// GCC 12 destroys a closure temporary twice when it stands inside a co_await
// expression (a double free for any by-value capture with a destructor). So a
// job with such captures must be a named lambda passed as an lvalue; the job
// is then moved from. Lambdas that capture only by reference may be temporaries.
template <typename F>
auto run_blocking(F&& f) -> awaitable<std::invoke_result_t<std::remove_cvref_t<F>&>> {
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>,
                "name the lambda and pass it as an lvalue: GCC 12 destroys closure temporaries inside co_await twice");
  using Fn = std::remove_cvref_t<F>;
  using R = std::invoke_result_t<Fn&>;
  using Opt = std::conditional_t<std::is_void_v<R>, std::optional<bool>, std::optional<R>>;
  auto initiate = [&f](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking_pool(), [fn = Fn(std::move(f)), handler = std::move(handler),
                                 work = std::move(work)]() mutable {
      std::exception_ptr ep;
      Opt result;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result.emplace(true);
        } else {
          result.emplace(fn());
        }
      } catch (const Error&) {
        ep = std::current_exception();
      } catch (...) {
        ep = std::make_exception_ptr(Error(current_exception_text()));
      }
      // The guard travels with the completion so it dies on the caller's
      // executor, never on this thread after the caller's context is gone.
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler), ep, result = std::move(result),
                      work = std::move(work)]() mutable { handler(ep, std::move(result)); });
    });
  };
  Opt result = co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, Opt)>(initiate,
                                                                                                     use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Starts a detached task; an escaping exception is logged, never rethrown.
void spawn(asio::any_io_executor ex, std::function<awaitable<void>()> task, const char* area = "[runtime]");

// Sleeps for d on the current executor.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace vq
