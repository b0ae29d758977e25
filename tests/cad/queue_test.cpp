#include <gtest/gtest.h>

#include "cad/queue.hpp"
#include "support/app_fixture.hpp"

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

}  // namespace
}  // namespace vq::test
