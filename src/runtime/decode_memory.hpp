#pragma once
// The memory every decode of the process shares (image::kMaxDecodingBytes),
// and how a job that decodes pictures takes its part without holding a
// thread while it waits. Each decode asks for what its header says it will
// hold (see image::DecodeMemoryGate) before it allocates anything of the
// picture's size. A try whose decode finds too little free is dropped with
// whatever it gave, and the job is run again once what it asked for is held:
// that wait is asynchronous (no thread of the blocking pool or of a lane is
// held), the newest asker first, and a cancelled wait holds nothing. A need
// past image::kMaxDecodedBytes is refused by the decode itself, never waited
// for. What a job was granted is held until the job ends. A job given a
// time to wait may spend no more than that on its waits for memory (its
// tries, and its turn on a lane, are not counted): past it the wait ends,
// holding nothing, with asio::error::timed_out.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "runtime/byte_budget.hpp"
#include "runtime/runtime.hpp"
#include "runtime/side_lane.hpp"
#include "util/image.hpp"

namespace vq {

ByteBudget& decode_memory();

// One job's way into decode_memory(). A decode takes at once what it needs
// beyond what the job holds already, when that fits now; otherwise the try
// ends and the need is kept for the wait.
class DecodeGate final : public image::DecodeMemoryGate {
 public:
  explicit DecodeGate(ByteBudget& memory) : memory_(memory) {}
  bool take(std::size_t bytes) override;

  std::size_t held() const { return held_; }
  // The most a decode of this try asked for and did not get (0: none).
  std::size_t wanted() const { return wanted_.load(); }
  void begin_try() { wanted_ = 0; }
  void hold(ByteBudget::Hold granted);
  void release();

 private:
  ByteBudget& memory_;
  std::vector<ByteBudget::Hold> holds_;
  std::size_t held_ = 0;
  std::atomic<std::size_t> wanted_{0};
};

namespace detail {

template <typename R>
using DecodeValue = std::conditional_t<std::is_void_v<R>, bool, R>;

// What a job's waits for memory may still take together (nothing: no bound).
using WaitLeft = std::optional<std::chrono::steady_clock::duration>;

// `bytes` of decode_memory(), the wait taken from `left`.
awaitable<ByteBudget::Hold> take_decode_memory(std::size_t bytes, WaitLeft& left);
// Between tries: what the last one wanted, held (given back first, so two
// jobs never each hold part of what the other waits for).
awaitable<void> wait_for_decode_memory(std::shared_ptr<DecodeGate> gate, WaitLeft& left);

// Runs `run()` (one try, awaitable) with its decodes admitted to `gate`, as
// many tries as it takes: `need` is held before the first, and a try that
// wanted more than it had is run again once that much is held.
template <typename R, typename Run>
awaitable<R> decode_tries(std::shared_ptr<DecodeGate> gate, std::size_t need, WaitLeft wait, Run run) {
  if (need > 0) gate->hold(co_await take_decode_memory(std::min(need, image::kMaxDecodedBytes), wait));
  for (;;) {
    gate->begin_try();
    std::optional<DecodeValue<R>> value;
    std::exception_ptr failed;
    try {
      value.emplace(co_await run());
    } catch (...) {
      failed = std::current_exception();
    }
    // A try ended by its waiter leaving is not tried again (and may still run).
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool left = failed && state.cancelled() != asio::cancellation_type::none;
    if (left || gate->wanted() == 0) {
      if (failed) std::rethrow_exception(failed);
      if constexpr (std::is_void_v<R>) co_return;
      else co_return std::move(*value);
    }
    value.reset();
    co_await wait_for_decode_memory(gate, wait);
  }
}

}  // namespace detail

// Runs `job()` on the blocking pool with its decodes admitted to
// decode_memory(), as many tries as it takes (see above); `need`, from
// image::predict_cost, is held before the first. The job must give the same
// when run again: it must not consume what it captured.
template <typename Job>
auto decode_blocking(Job& job, std::size_t need = 0) -> awaitable<std::invoke_result_t<Job&>> {
  using R = std::invoke_result_t<Job&>;
  auto gate = std::make_shared<DecodeGate>(decode_memory());
  // The try is waited for to its end: the gate goes with this frame, and
  // what it holds with it.
  auto once = [&job, g = gate.get()]() -> detail::DecodeValue<R> {
    image::DecodeMemoryScope scope(*g);
    if constexpr (std::is_void_v<R>) {
      job();
      return true;
    } else {
      return job();
    }
  };
  co_return co_await detail::decode_tries<R>(gate, need, std::nullopt, [&once] { return run_blocking(once); });
}

namespace detail {
// One try on the lane, of a copy of the try: the lane moves from what it is
// given, and the try may come again.
template <typename Once>
auto lane_try(SideLane& lane, Once once) -> awaitable<std::invoke_result_t<Once&, const std::atomic<bool>&>> {
  co_return co_await lane.run(once);
}
}  // namespace detail

// The same for a job(stop) on a lane's threads (SideLane::run), its waits
// for memory taking `wait` at most together when given. The job is moved
// from: a try still under way when its waiter leaves keeps it, and what it
// holds of the memory, until it ends.
template <typename Job>
auto decode_on(SideLane& lane, Job& job, std::size_t need = 0, detail::WaitLeft wait = std::nullopt)
    -> awaitable<std::invoke_result_t<Job&, const std::atomic<bool>&>> {
  using R = std::invoke_result_t<Job&, const std::atomic<bool>&>;
  auto owned = std::make_shared<Job>(std::move(job));
  auto gate = std::make_shared<DecodeGate>(decode_memory());
  auto once = [owned, gate](const std::atomic<bool>& stop) -> detail::DecodeValue<R> {
    image::DecodeMemoryScope scope(*gate);
    if constexpr (std::is_void_v<R>) {
      (*owned)(stop);
      return true;
    } else {
      return (*owned)(stop);
    }
  };
  co_return co_await detail::decode_tries<R>(gate, need, wait, [&lane, &once] { return detail::lane_try(lane, once); });
}

}  // namespace vq
