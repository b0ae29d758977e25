#include "runtime/side_lane.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/async.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

// A gate that jobs wait at until the test opens it.
struct LaneGate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  std::vector<std::string> ran;

  void pass(const std::string& name) {
    std::unique_lock l(m);
    ran.push_back(name);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void let_through() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  bool wait_waiting(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 20s, [&] { return waiting >= n; });
  }
};

awaitable<std::string> job_at(SideLane& lane, std::shared_ptr<LaneGate> gate, std::string name) {
  auto job = [gate, name](const std::atomic<bool>&) {
    gate->pass(name);
    return name;
  };
  co_return co_await lane.run(job);
}

// A job of its own, ended by `cancel` (as a page that leaves ends its ask).
awaitable<std::string> cancellable(SideLane& lane, std::shared_ptr<LaneGate> gate, std::string name,
                                   std::shared_ptr<CancelSignal> cancel) {
  using namespace asio::experimental::awaitable_operators;
  auto work = job_at(lane, gate, name);
  auto stop = cancel->wait();
  auto got = co_await (std::move(work) || std::move(stop));
  co_return got.index() == 0 ? std::get<0>(got) : "left";
}

// One thread held by a job: of those waiting, the newest begins first; one
// whose waiter left never begins, and its waiter is answered at once.
TEST(SideLane, NewestFirstAndALeftJobNeverBegins) {
  Runtime rt(2);
  SideLane lane(1, "test-lane");
  auto gate = std::make_shared<LaneGate>();
  auto spawn = [&](awaitable<std::string> a) { return asio::co_spawn(rt.executor(), std::move(a), asio::use_future); };

  auto first = spawn(job_at(lane, gate, "first"));
  ASSERT_TRUE(gate->wait_waiting(1));
  auto older = spawn(job_at(lane, gate, "older"));
  auto cancel = std::make_shared<CancelSignal>(rt.executor());
  auto left = spawn(cancellable(lane, gate, "left", cancel));
  // Each is queued before the next is asked.
  while (lane.waiting() < 2) std::this_thread::yield();
  auto newer = spawn(job_at(lane, gate, "newer"));
  while (lane.waiting() < 3) std::this_thread::yield();
  cancel->cancel();
  EXPECT_EQ(left.get(), "left");

  gate->let_through();
  EXPECT_EQ(first.get(), "first");
  EXPECT_EQ(newer.get(), "newer");
  EXPECT_EQ(older.get(), "older");
  std::lock_guard l(gate->m);
  EXPECT_EQ(gate->ran, (std::vector<std::string>{"first", "newer", "older"}));
  EXPECT_EQ(lane.begun(), 3u);
  EXPECT_EQ(lane.peak(), 1u);
}

// A job whose waiter left before it began lets go of what it holds at once,
// while every thread of the lane is still busy: a queue of left jobs holds
// nothing (a page that scrolls past its pictures frees their bytes).
TEST(SideLane, ALeftJobLetsGoOfWhatItHoldsAtOnce) {
  Runtime rt(2);
  SideLane lane(1, "test-lane");
  auto gate = std::make_shared<LaneGate>();
  auto busy = asio::co_spawn(rt.executor(), job_at(lane, gate, "busy"), asio::use_future);
  ASSERT_TRUE(gate->wait_waiting(1));

  auto held = std::make_shared<std::string>("what the job holds");
  std::weak_ptr<std::string> watch = held;
  auto cancel = std::make_shared<CancelSignal>(rt.executor());
  auto leaving = [&lane, held = std::move(held), cancel]() mutable -> awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto job = [held = std::move(held)](const std::atomic<bool>&) { return *held; };
    auto work = lane.run(job);
    auto stop = cancel->wait();
    auto got = co_await (std::move(work) || std::move(stop));
    co_return got.index() == 0 ? std::get<0>(got) : "left";
  };
  auto left = asio::co_spawn(rt.executor(), leaving(), asio::use_future);
  while (lane.waiting() < 1) std::this_thread::yield();
  cancel->cancel();
  EXPECT_EQ(left.get(), "left");
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(lane.waiting(), 0u);

  gate->let_through();
  EXPECT_EQ(busy.get(), "busy");
  EXPECT_EQ(lane.begun(), 1u);
}

// Many jobs: never more at once than the lane's threads; a job that never
// ends does not keep the lane (or its waiter's runtime) from going.
TEST(SideLane, BoundedAndNeverJoined) {
  auto gate = std::make_shared<LaneGate>();
  {
    Runtime rt(2);
    auto lane = std::make_unique<SideLane>(3, "test-lane");
    std::vector<std::future<std::string>> jobs;
    for (int i = 0; i < 12; ++i)
      jobs.push_back(asio::co_spawn(rt.executor(), job_at(*lane, gate, std::to_string(i)), asio::use_future));
    ASSERT_TRUE(gate->wait_waiting(3));
    EXPECT_EQ(lane->running(), 3u);
    rt.stop();
    lane.reset();
  }
  // The three blocked jobs end after their lane and runtime are gone.
  gate->let_through();
  std::lock_guard l(gate->m);
  EXPECT_EQ(gate->ran.size(), 3u);
}

// Jobs asked while a thread sits idle, faster than it wakes: each is taken by
// a thread of its own while the lane has threads to spare.
TEST(SideLane, JobsAskedTogetherEachGetAThread) {
  Runtime rt(2);
  SideLane lane(4, "test-lane");
  auto gate = std::make_shared<LaneGate>();
  // A thread started and idle.
  auto warm = [](const std::atomic<bool>&) { return 0; };
  EXPECT_EQ(asio::co_spawn(rt.executor(), lane.run(warm), asio::use_future).get(), 0);
  std::vector<std::future<std::string>> jobs;
  for (int i = 0; i < 4; ++i)
    jobs.push_back(asio::co_spawn(rt.executor(), job_at(lane, gate, std::to_string(i)), asio::use_future));
  EXPECT_TRUE(gate->wait_waiting(4));
  gate->let_through();
  for (auto& j : jobs) j.get();
}

}  // namespace
}  // namespace vq
