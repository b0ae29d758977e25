// Toasts held for their click: released once, when closed or after the limit.
#include <gtest/gtest.h>

#include <map>

#include "platform/held_toasts.hpp"

namespace vq::platform {
namespace {

using namespace std::chrono_literals;
using Clock = HeldToasts::Clock;

TEST(HeldToasts, ReleasedOnceWhenClosedOrPastTheLimit) {
  HeldToasts held(1h);
  const auto t0 = Clock::time_point{} + 10h;
  std::map<std::string, int> released;
  auto hold = [&](std::string name, Clock::time_point at) { return held.hold([&, name] { ++released[name]; }, at); };

  const auto closed = hold("closed", t0);
  const auto never_closed = hold("never closed", t0);
  const auto later = hold("later", t0 + 30min);
  EXPECT_EQ(held.size(), 3u);

  held.closed(closed);
  EXPECT_EQ(released, (std::map<std::string, int>{{"closed", 1}}));

  // Not yet the limit for anyone still held.
  held.expire(t0 + 59min);
  EXPECT_EQ(held.size(), 2u);

  held.expire(t0 + 1h);
  EXPECT_EQ(released, (std::map<std::string, int>{{"closed", 1}, {"never closed", 1}}));
  EXPECT_EQ(held.size(), 1u);

  // A late "closed" for one already let go, and a second one, change nothing.
  held.closed(never_closed);
  held.closed(closed);
  held.expire(t0 + 90min);
  EXPECT_EQ(released, (std::map<std::string, int>{{"closed", 1}, {"never closed", 1}, {"later", 1}}));
  EXPECT_EQ(held.size(), 0u);
  held.closed(later);
  EXPECT_EQ(released["later"], 1);
}

TEST(HeldToasts, AReleaseThatClosesAnotherToastIsSafe) {
  HeldToasts held(1h);
  const auto t0 = Clock::time_point{} + 10h;
  int second_released = 0;
  std::uint64_t second = 0;
  held.hold([&] { held.closed(second); }, t0);
  second = held.hold([&] { ++second_released; }, t0);
  held.expire(t0 + 2h);
  EXPECT_EQ(second_released, 1);
  EXPECT_EQ(held.size(), 0u);
}

}  // namespace
}  // namespace vq::platform
