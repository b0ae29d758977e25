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

}  // namespace
}  // namespace vq
