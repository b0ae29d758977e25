#include "runtime/ask_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/byte_budget.hpp"
#include "runtime/side_lane.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

// Holds a queue (or a lane's thread) until the test lets it go.
struct Hold {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  void let_go() { release.set_value(); }
  bool comes() {
    for (int i = 0; i < 20'000 && !held; ++i) std::this_thread::sleep_for(1ms);
    return held;
  }
};

// Steps of eight asks, two each, queued while the queue is held: the
// newest ask's steps run first, the oldest's come within a few steps, each
// ask's steps keep their order, and never two run at once.
TEST(AskQueue, TheNewestAskFirstAndTheOldestStillMoves) {
  Runtime rt(4);
  AskQueue queue(rt.executor());
  Hold hold;
  asio::post(queue.next(), [&] {
    hold.held = true;
    hold.released.wait();
  });
  ASSERT_TRUE(hold.comes());

  std::mutex m;
  std::vector<std::string> ran;
  std::atomic<int> now{0}, most{0};
  std::promise<void> all;
  constexpr int kAsks = 8;
  for (int ask = 1; ask <= kAsks; ++ask) {
    auto ex = queue.next();
    for (int step = 1; step <= 2; ++step)
      asio::post(ex, [&, name = std::to_string(ask) + "." + std::to_string(step)] {
        const int at = ++now;
        most = std::max(most.load(), at);
        std::this_thread::sleep_for(1ms);  // long enough for another thread to come in
        std::lock_guard l(m);
        ran.push_back(name);
        --now;
        if (ran.size() == 2 * kAsks) all.set_value();
      });
  }
  EXPECT_EQ(queue.waiting(), 2u * kAsks);
  hold.let_go();
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);

  std::lock_guard l(m);
  ASSERT_EQ(ran.size(), 2u * kAsks);
  EXPECT_EQ(ran[0], "8.1");
  EXPECT_EQ(ran[1], "8.2");
  const auto oldest = std::find(ran.begin(), ran.end(), "1.1");
  EXPECT_LT(oldest - ran.begin(), static_cast<long>(AskQueue::kOldestTurn));
  for (int ask = 1; ask <= kAsks; ++ask) {
    const auto first = std::find(ran.begin(), ran.end(), std::to_string(ask) + ".1");
    const auto second = std::find(ran.begin(), ran.end(), std::to_string(ask) + ".2");
    EXPECT_LT(first, second) << "ask " << ask;
  }
  EXPECT_EQ(most.load(), 1);
}

// Steps still queued when their context goes are let go with it, whatever
// they hold, the queue itself included (as an ask holds the app that holds
// its queue).
TEST(AskQueue, StepsGoWithTheirContext) {
  std::weak_ptr<AskQueue> queue_left;
  std::weak_ptr<int> held_left;
  {
    asio::io_context io;
    auto queue = std::make_shared<AskQueue>(io.get_executor());
    auto held = std::make_shared<int>(7);
    queue_left = queue;
    held_left = held;
    asio::post(queue->next(), [queue, held] {});
    queue.reset();
    held.reset();
    EXPECT_FALSE(queue_left.expired());
  }
  EXPECT_TRUE(queue_left.expired());
  EXPECT_TRUE(held_left.expired());
}

// Work an ask queues elsewhere is as new as the ask: on a lane and on a
// byte budget, a newer ask's waiting work goes before that of an older ask
// queued after it; work of no ask is as new as when it was queued.
TEST(AskQueue, WorkQueuedElsewhereIsAsNewAsItsAsk) {
  Runtime rt(4);
  AskQueue queue(rt.executor());
  const auto older = queue.next();
  const auto newer = queue.next();

  {
    SideLane lane(1, "test-lane");
    Hold hold;
    std::mutex m;
    std::vector<std::string> ran;
    auto job_on = [&](asio::any_io_executor ex, std::string name) {
      return asio::co_spawn(
          ex,
          [&lane, &hold, &m, &ran, name]() -> awaitable<void> {
            auto job = [&hold, &m, &ran, name](const std::atomic<bool>&) {
              if (name == "busy") {
                hold.held = true;
                hold.released.wait();
              }
              std::lock_guard l(m);
              ran.push_back(name);
            };
            co_await lane.run(job);
          },
          asio::use_future);
    };
    auto busy = job_on(rt.executor(), "busy");
    ASSERT_TRUE(hold.comes());
    std::vector<std::future<void>> queued;
    for (auto& [ex, name] : std::vector<std::pair<asio::any_io_executor, std::string>>{
             {newer, "newer ask"}, {older, "older ask"}, {rt.executor(), "no ask"}}) {
      const auto before = lane.waiting();
      queued.push_back(job_on(ex, name));
      while (lane.waiting() == before) std::this_thread::yield();
    }
    hold.let_go();
    busy.get();
    for (auto& f : queued) f.get();
    EXPECT_EQ(ran, (std::vector<std::string>{"busy", "no ask", "newer ask", "older ask"}));
  }

  {
    ByteBudget budget(100);
    auto full = asio::co_spawn(rt.executor(), budget.take(100), asio::use_future).get();
    std::vector<std::future<ByteBudget::Hold>> waiting;
    for (const auto& ex : {newer, older}) {
      const auto before = budget.waiting();
      waiting.push_back(asio::co_spawn(asio::any_io_executor(ex), budget.take(60), asio::use_future));
      while (budget.waiting() == before) std::this_thread::yield();
    }
    full.reset();  // room for one of them
    auto first = waiting[0].get();
    EXPECT_EQ(waiting[1].wait_for(0s), std::future_status::timeout);
    first.reset();
    EXPECT_EQ(waiting[1].get().bytes(), 60u);
  }
}

}  // namespace
}  // namespace vq
