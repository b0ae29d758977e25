#include "runtime/decode_memory.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vq {

ByteBudget& decode_memory() {
  static ByteBudget memory(image::kMaxDecodingBytes);
  return memory;
}

bool DecodeGate::take(std::size_t bytes) {
  if (bytes <= held_) return true;
  if (auto more = memory_.try_take(bytes - held_)) {
    holds_.push_back(std::move(*more));
    held_ = bytes;
    return true;
  }
  wanted_ = std::max(wanted_.load(), bytes);
  return false;
}

void DecodeGate::hold(ByteBudget::Hold granted) {
  held_ += granted.bytes();
  holds_.push_back(std::move(granted));
}

void DecodeGate::release() {
  holds_.clear();
  held_ = 0;
}

namespace detail {

awaitable<ByteBudget::Hold> take_decode_memory(std::size_t bytes, WaitLeft& left) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  // What fits now is taken as a wait would take it at once, whatever time is left.
  if (auto now = decode_memory().try_take(bytes)) co_return std::move(*now);
  if (!left) co_return co_await decode_memory().take(bytes);
  if (*left <= Clock::duration::zero()) throw boost::system::system_error(asio::error::timed_out);
  const auto began = Clock::now();
  // Named first: GCC 12 mishandles temporaries inside a co_await expression.
  auto taken = decode_memory().take(bytes);
  auto late = sleep_for(*left);
  // The take left behind holds nothing.
  auto got = co_await (std::move(taken) || std::move(late));
  *left -= Clock::now() - began;
  if (got.index() == 1) throw boost::system::system_error(asio::error::timed_out);
  co_return std::move(std::get<0>(got));
}

awaitable<void> wait_for_decode_memory(std::shared_ptr<DecodeGate> gate, WaitLeft& left) {
  const std::size_t wanted = gate->wanted();
  gate->release();
  auto granted = co_await take_decode_memory(wanted, left);
  gate->hold(std::move(granted));
}

}  // namespace detail

}  // namespace vq
