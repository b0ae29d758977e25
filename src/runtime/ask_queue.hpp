#pragma once
// A queue for asks the page makes by the thousand at once (its pictures):
// their steps run on the runtime one at a time, so a burst takes one runtime
// thread and the others serve every other command. Each ask runs on an
// executor of its own (`next()`), stamped newer than every ask before it.
// Of the steps ready, the newest ask's goes first: a user who scrolls a long
// list asks the rows now in view last, and they never wait behind the rows
// asked before. Every kOldestTurn-th step is the oldest ask's, so a burst
// still moves while newer asks keep coming. An ask's own steps keep their
// order.
//
// The stamp goes with the ask wherever it queues work of its own: a SideLane
// orders its waiting jobs by it (`stamp_of`), so a newer ask is not passed
// there either by the older asks of a burst whose steps ran after its own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace vq {

// A stamp for work that is no ask's: newer than every stamp given before,
// an ask's included.
std::uint64_t fresh_stamp();
// The stamp of the ask the executor runs, when it runs one.
std::optional<std::uint64_t> stamp_of(const asio::any_io_executor& ex);

class AskQueue {
 public:
  static constexpr unsigned kOldestTurn = 4;

  struct State;
  // What the queue runs: a step of an ask.
  struct Step {
    virtual ~Step() = default;
    virtual void run() = 0;
  };

  class Executor {
   public:
    Executor(std::shared_ptr<State> s, std::uint64_t stamp) noexcept : s_(std::move(s)), stamp_(stamp) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept;
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    // A step is only ever queued, never run in the caller.
    Executor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <typename F>
    void execute(F&& f) const {
      struct Of final : Step {
        explicit Of(F&& f) : fn(std::forward<F>(f)) {}
        void run() override { std::move(fn)(); }
        std::decay_t<F> fn;
      };
      push(std::make_unique<Of>(std::forward<F>(f)));
    }

    std::uint64_t stamp() const noexcept { return stamp_; }
    friend bool operator==(const Executor& a, const Executor& b) noexcept {
      return a.s_ == b.s_ && a.stamp_ == b.stamp_;
    }
    friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

   private:
    void push(std::unique_ptr<Step> step) const;
    std::shared_ptr<State> s_;
    std::uint64_t stamp_;
  };

  // Steps run on `ex` (the runtime's executor).
  explicit AskQueue(asio::any_io_executor ex);
  AskQueue(const AskQueue&) = delete;
  AskQueue& operator=(const AskQueue&) = delete;

  // The executor of a new ask, newer than every one before.
  Executor next() const;
  // Steps ready and not yet run.
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vq
