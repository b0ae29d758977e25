#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "cad/queue.hpp"
#include "support/app_fixture.hpp"
#include "support/child_process.hpp"

namespace vq::test {
namespace {

using namespace cad;
using namespace std::chrono_literals;
using Reply = OneShot<int>;

// One reply waited for in turns, as a tool call waits (its time, the cancel
// grace, the started grace): a turn that ran out must not cut a later one short.
TEST(CadQueue, ReplyWaitsInTurns) {
  AppFixture app;
  auto ex = app.runtime().executor();
  auto made = Reply::make(ex);
  auto& tx = made.first;
  auto& rx = made.second;
  auto first = app.run(rx.wait_for(30ms));
  EXPECT_EQ(first.outcome, Reply::Outcome::timeout);
  // The second turn gets the value sent well after the first turn's time.
  std::thread late([&tx] {
    std::this_thread::sleep_for(150ms);
    tx.send(7);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto second = app.run(rx.wait_for(10s));
  late.join();
  ASSERT_EQ(second.outcome, Reply::Outcome::value);
  EXPECT_EQ(*second.value, 7);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

  // A dropped sender ends the wait at once, long before its time.
  auto [tx2, rx2] = Reply::make(ex);
  std::thread drop([s = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(50ms);
    s = Reply::Sender();
  });
  auto closed = app.run(rx2.wait_for(10s));
  drop.join();
  EXPECT_EQ(closed.outcome, Reply::Outcome::closed);
}

// The interrupter ends a waiting pop (the writer's wait once the connection
// closes) and every later pop, while items sent before stay unread.
TEST(CadQueue, InterrupterEndsPops) {
  AppFixture app;
  auto ex = app.runtime().executor();
  auto queue = make_queue<int>(ex, 4);
  auto& tx = queue.first;
  auto& rx = queue.second;
  auto stop = rx.interrupter();
  std::thread later([stop] {
    std::this_thread::sleep_for(50ms);
    stop();
  });
  EXPECT_EQ(app.run(rx.pop()), std::nullopt);
  later.join();
  EXPECT_EQ(tx.try_push(1), PushResult::ok);
  EXPECT_EQ(app.run(rx.pop()), std::nullopt);

  // Without an interrupt the queue hands out its items, then the end.
  auto [tx2, rx2] = make_queue<int>(ex, 4);
  EXPECT_EQ(tx2.try_push(5), PushResult::ok);
  tx2.reset();
  EXPECT_EQ(app.run(rx2.pop()), std::optional<int>(5));
  EXPECT_EQ(app.run(rx2.pop()), std::nullopt);
}

// One ring wakes one waiter, oldest first; a ring nobody waits for is kept
// once (not counted); a waiter cut by its deadline neither takes a later ring
// nor keeps the next waiter from getting it.
TEST(CadQueue, BellWakesOneWaiterPerRing) {
  using namespace asio::experimental::awaitable_operators;
  AppFixture app;
  auto ex = app.runtime().executor();
  detail::Bell bell(ex);
  auto wait_at_most = [&](std::chrono::milliseconds d) -> awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto r = co_await (bell.wait() || t.async_wait(use_awaitable));
    co_return r.index() == 0;
  };
  // Nothing rung yet: the wait runs out.
  EXPECT_FALSE(app.run(wait_at_most(20ms)));

  std::mutex m;
  std::vector<int> woken;
  auto waiter = [&](int n) -> awaitable<void> {
    co_await bell.wait();
    std::lock_guard l(m);
    woken.push_back(n);
  };
  auto count = [&] {
    std::lock_guard l(m);
    return woken.size();
  };
  // Each waiter is parked before the next comes, whatever the machine's speed.
  auto parked = [&](std::size_t n) { return wait_until([&] { return bell.waiting() == n; }, 30s); };
  auto first = asio::co_spawn(ex, waiter(1), asio::use_future);
  ASSERT_TRUE(parked(1));
  auto second = asio::co_spawn(ex, waiter(2), asio::use_future);
  ASSERT_TRUE(parked(2));
  bell.ring();
  first.get();
  EXPECT_EQ(bell.waiting(), 1u) << "one ring woke both";
  EXPECT_EQ(count(), 1u);
  bell.ring();
  second.get();
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));

  // Two rings with nobody waiting count as one.
  bell.ring();
  bell.ring();
  EXPECT_TRUE(app.run(wait_at_most(30s)));
  EXPECT_FALSE(app.run(wait_at_most(20ms)));

  // The next ring, from another thread, reaches a later waiter.
  auto later = asio::co_spawn(ex, waiter(3), asio::use_future);
  ASSERT_TRUE(parked(1));
  std::thread([&] { bell.ring(); }).join();
  EXPECT_EQ(later.wait_for(30s), std::future_status::ready);
}

struct SetsOnDestruction {
  std::atomic<bool>* gone;
  ~SetsOnDestruction() { *gone = true; }
};

awaitable<void> wait_on_own_queue(QueueReceiver<int> rx, QueueSender<int> keep, std::shared_ptr<SetsOnDestruction> f) {
  auto item = co_await rx.pop();
  (void)item;
  (void)keep;
  (void)f;
}

// A coroutine waiting on a queue that only its own frame keeps alive is freed
// when the runtime goes, not kept forever by the queue that holds it.
TEST(CadQueue, WaiterOwningItsQueueGoesWithTheRuntime) {
  std::atomic<bool> gone{false};
  {
    Runtime rt(2);
    auto [tx, rx] = make_queue<int>(rt.executor(), 1);
    auto flag = std::make_shared<SetsOnDestruction>(&gone);
    asio::co_spawn(rt.executor(), wait_on_own_queue(std::move(rx), std::move(tx), std::move(flag)), asio::detached);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(gone);
    rt.stop();
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace vq::test
