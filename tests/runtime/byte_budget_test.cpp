#include "runtime/byte_budget.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/async.hpp"

namespace vq {
namespace {

// A budget of 100 bytes; each taker is a coroutine of its own, as a
// picture's ask is, holding what it was granted until the test lets it go.
struct ByteBudgetTest : ::testing::Test {
  Runtime rt{2};
  ByteBudget budget{100};

  std::future<ByteBudget::Hold> take(std::size_t bytes) {
    return asio::co_spawn(rt.executor(), budget.take(bytes), asio::use_future);
  }
  // A taker that is queued behind the ones waiting now.
  std::future<ByteBudget::Hold> queued(std::size_t bytes) {
    const auto before = budget.waiting();
    auto f = take(bytes);
    while (budget.waiting() == before) std::this_thread::yield();
    return f;
  }
  static bool granted(std::future<ByteBudget::Hold>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
};

// Within the bound a taker goes at once; past it, it waits, and of those
// waiting the newest goes first and none passes a newer one that does not
// fit yet. The bytes held never pass the bound.
TEST_F(ByteBudgetTest, NewestFirstWithinTheBound) {
  auto first = take(60).get();
  auto a = queued(50);
  auto b = take(30).get();  // fits beside the first, whoever waits
  auto c = queued(20);
  auto d = queued(50);
  EXPECT_EQ(budget.held(), 90u);

  first.reset();  // 30 held: the newest (50) and then 20 fit, 50 more does not
  auto got_d = d.get();
  auto got_c = c.get();
  EXPECT_FALSE(granted(a));
  EXPECT_EQ(budget.held(), 100u);
  b.reset();
  EXPECT_FALSE(granted(a));
  got_d.reset();
  auto got_a = a.get();
  EXPECT_EQ(budget.held(), 70u);
  EXPECT_EQ(budget.peak(), 100u);
  got_a.reset();
  got_c.reset();
  EXPECT_EQ(budget.held(), 0u);
}

// One larger than the whole bound goes when nothing else is held, and holds
// the others back while it holds.
TEST_F(ByteBudgetTest, OneLargerThanTheBoundGoesAlone) {
  auto small = take(10).get();
  auto large = queued(150);
  small.reset();
  auto got_large = large.get();
  EXPECT_EQ(budget.held(), 150u);
  auto next = queued(1);
  got_large.reset();
  EXPECT_EQ(next.get().bytes(), 1u);
  EXPECT_EQ(budget.peak(), 150u);
}

// A taker that leaves holds nothing, and the place it leaves lets an older
// one through; a hold that keeps less gives the rest back at once.
TEST_F(ByteBudgetTest, ALeftTakerAndAShrunkHoldMakeRoom) {
  auto first = take(80).get();
  auto older = queued(30);
  auto cancel = std::make_shared<CancelSignal>(rt.executor());
  auto leaving = [this, cancel]() -> awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto wait = budget.take(50);
    auto stop = cancel->wait();
    auto got = co_await (std::move(wait) || std::move(stop));
    co_return got.index() == 0;
  };
  auto left = asio::co_spawn(rt.executor(), leaving(), asio::use_future);
  while (budget.waiting() < 2) std::this_thread::yield();
  first.keep(70);  // room for the older 30 but not for the newer 50
  EXPECT_EQ(budget.held(), 70u);
  EXPECT_FALSE(granted(older));
  cancel->cancel();
  EXPECT_FALSE(left.get());
  auto got_older = older.get();
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.held(), 100u);
}

// A reader that cannot wait (a download's transfer thread) takes only what
// fits now, beside waiting takers as a new taker would; what it takes joins
// a hold of its own, and all of it goes back with that hold.
TEST_F(ByteBudgetTest, WhatFitsNowIsTakenWithoutWaiting) {
  auto first = take(60).get();
  auto waiting = queued(50);
  struct Case {
    std::size_t bytes;
    bool taken;
    std::size_t held_after;
  };
  ByteBudget::Hold joined;
  for (const auto& c : {Case{30, true, 90}, Case{20, false, 90}, Case{10, true, 100}, Case{1, false, 100}}) {
    SCOPED_TRACE(c.bytes);
    auto got = budget.try_take(c.bytes);
    EXPECT_EQ(got.has_value(), c.taken);
    if (got) joined.absorb(std::move(*got));
    EXPECT_EQ(budget.held(), c.held_after);
  }
  EXPECT_EQ(joined.bytes(), 40u);
  EXPECT_FALSE(granted(waiting));
  joined.reset();
  EXPECT_EQ(budget.held(), 60u);
  first.reset();
  EXPECT_EQ(waiting.get().bytes(), 50u);
  EXPECT_EQ(budget.peak(), 100u);
}

// A taker that asks again keeps the place of its first ask: newer takers
// waiting go before it.
TEST_F(ByteBudgetTest, AnAskAgainKeepsItsFirstPlace) {
  auto full = take(100).get();
  const auto first_place = budget.place();
  auto newer = queued(40);
  auto again = [this, first_place] { return asio::co_spawn(rt.executor(), budget.take(40, first_place), asio::use_future); };
  const auto before = budget.waiting();
  auto asked_again = again();
  while (budget.waiting() == before) std::this_thread::yield();
  auto newest = queued(40);
  full.keep(20);  // room for two of the three
  auto got_newest = newest.get();
  auto got_newer = newer.get();
  EXPECT_FALSE(granted(asked_again));
  got_newest.reset();
  EXPECT_EQ(asked_again.get().bytes(), 40u);
}

}  // namespace
}  // namespace vq
