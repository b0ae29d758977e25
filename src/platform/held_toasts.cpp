#include "platform/held_toasts.hpp"

namespace vq::platform {

std::uint64_t HeldToasts::hold(std::function<void()> release, Clock::time_point now) {
  const auto id = next_++;
  held_.emplace(id, Held{now, std::move(release)});
  return id;
}

void HeldToasts::release(std::map<std::uint64_t, Held>::iterator it) {
  // Out of the map first: the release may end in a call back here.
  auto fn = std::move(it->second.release);
  held_.erase(it);
  if (fn) fn();
}

void HeldToasts::closed(std::uint64_t id) {
  if (auto it = held_.find(id); it != held_.end()) release(it);
}

void HeldToasts::expire(Clock::time_point now) {
  for (auto it = held_.begin(); it != held_.end();) {
    auto next = std::next(it);
    if (now - it->second.since >= limit_) {
      const auto id = it->first;
      release(it);
      next = held_.upper_bound(id);
    }
    it = next;
  }
}

}  // namespace vq::platform
