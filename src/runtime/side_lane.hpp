#pragma once
// Threads of a lane's own for blocking work that may take long or never end
// (a name look-up whose server does not answer, the decode of a picture), so
// that it holds no thread of the shared blocking pool. At most `threads` jobs
// run at once. Of the jobs waiting, the one asked last begins first: what is
// asked now is what is shown now. A waiter that is cancelled leaves at once;
// its job then leaves the queue if it has not begun (letting go at once of
// what it holds), and sees its `stop` flag set if it has (a job that can
// stop early looks at it). The threads are never
// joined: one still blocked when its lane or the process goes holds nothing
// else back, and its result is dropped.
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/context_life.hpp"
#include "runtime/runtime.hpp"

namespace vq {

class SideLane {
 public:
  // `name` names the threads (at most 15 bytes are kept).
  SideLane(std::size_t threads, std::string name);
  ~SideLane();
  SideLane(const SideLane&) = delete;
  SideLane& operator=(const SideLane&) = delete;

  // Runs job(stop) on a thread of the lane and resumes the caller on its own
  // executor with the result; what the job throws reaches the caller as
  // vq::Error with its text. A cancelled wait throws operation_aborted. The
  // job is moved from (a named lambda, as run_blocking takes it: GCC 12
  // destroys closure temporaries inside co_await twice).
  template <typename F>
  auto run(F& job) -> awaitable<std::invoke_result_t<F&, const std::atomic<bool>&>>;

  // The most jobs seen under way at once, and the jobs under way now.
  std::size_t peak() const;
  std::size_t running() const;
  // Jobs begun so far (skipped ones not counted), and jobs waiting now.
  std::uint64_t begun() const;
  std::size_t waiting() const;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
    std::atomic<bool> stop{false};
  };

  template <typename R>
  struct TypedJob final : Job {
    using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
    using Result = std::pair<std::exception_ptr, std::optional<Value>>;
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, Result)>;

    TypedJob(asio::any_io_executor ex, std::function<R(const std::atomic<bool>&)> f)
        : fn(std::move(f)), done(std::make_unique<Done>(ex, 1)), life(ContextLife::of(ex)) {}
    ~TypedJob() override {
      // A channel of a context that has gone is let go, never destroyed.
      std::lock_guard l(life->m);
      if (life->gone) (void)done.release();
      else done.reset();
    }
    void run() override {
      Result r;
      try {
        if constexpr (std::is_void_v<R>) {
          fn(stop);
          r.second.emplace(true);
        } else {
          r.second.emplace(fn(stop));
        }
      } catch (const Error&) {
        r.first = std::current_exception();
      } catch (...) {
        r.first = std::make_exception_ptr(Error(current_exception_text()));
      }
      fn = nullptr;
      std::lock_guard l(life->m);
      if (!life->gone) done->try_send(boost::system::error_code{}, std::move(r));
    }

    std::function<R(const std::atomic<bool>&)> fn;
    std::unique_ptr<Done> done;
    std::shared_ptr<ContextLife::State> life;
  };

  struct Shared;
  void enqueue(std::shared_ptr<Job> job);
  // Takes the job out of the queue when it has not begun.
  static void withdraw(const std::shared_ptr<Shared>& s, const Job* job);
  static void serve(const std::shared_ptr<Shared>& s);

  std::shared_ptr<Shared> shared_;
};

template <typename F>
auto SideLane::run(F& job) -> awaitable<std::invoke_result_t<F&, const std::atomic<bool>&>> {
  using R = std::invoke_result_t<F&, const std::atomic<bool>&>;
  auto ex = co_await asio::this_coro::executor;
  auto j = std::make_shared<TypedJob<R>>(ex, std::function<R(const std::atomic<bool>&)>(std::move(job)));
  // However the wait ends (an answer, a cancellation, one told before it
  // began), the job is no longer wanted past it: one not begun leaves the
  // queue with what its closure holds, not when a thread comes free.
  struct Unwanted {
    std::shared_ptr<Shared> lane;
    Job& job;
    ~Unwanted() {
      job.stop = true;
      withdraw(lane, &job);
    }
  } unwanted{shared_, *j};
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  enqueue(j);
  // The job learns that its waiter left the moment it is told, not when the
  // waiter next runs: a lane thread that comes free meanwhile skips it.
  auto outer = state.slot();
  asio::cancellation_signal inner;
  if (outer.is_connected())
    outer.assign([j, &inner](asio::cancellation_type type) {
      j->stop = true;
      inner.emit(type);
    });
  boost::system::error_code ec;
  auto got = co_await j->done->async_receive(
      asio::bind_cancellation_slot(inner.slot(), asio::redirect_error(use_awaitable, ec)));
  if (outer.is_connected()) outer.clear();
  if (ec) throw boost::system::system_error(ec);
  if (got.first) std::rethrow_exception(got.first);
  if constexpr (!std::is_void_v<R>) co_return std::move(*got.second);
}

}  // namespace vq
