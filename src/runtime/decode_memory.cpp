/*
 * Lets a job's decodes draw on one process-wide byte budget: a request that fits is granted on the
 * spot, one that does not is only noted, as the size to ask for next.
 */
#include "runtime/decode_memory.hpp"

#include <algorithm>

namespace vq {

ByteBudget& decode_memory() {
  static ByteBudget memory(image::kMaxDecodingBytes);
  return memory;
}

bool DecodeGate::take(std::size_t bytes) {
  if (bytes <= held_) return true;
  // Only the shortfall is taken: with 100 bytes held, a need of 250 takes 150 more.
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

awaitable<void> wait_for_decode_memory(std::shared_ptr<DecodeGate> gate) {
  const std::size_t wanted = gate->wanted();
  gate->release();
  auto granted = co_await decode_memory().take(wanted);
  gate->hold(std::move(granted));
}

}  // namespace detail

}  // namespace vq
