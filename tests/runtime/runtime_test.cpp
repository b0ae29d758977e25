/*
 * Checks the coroutine helpers on a real multi-threaded Runtime: blocking calls, semaphore, mutex,
 * cancel signal, channel and spawned tasks. Each test builds its own Runtime, starts coroutines on
 * its executor and meets them from the test thread through futures or promises. The coroutines
 * refer to locals of the test, so a test has to wait for them before those locals go. A short wait
 * expected to time out shows that something is still blocked; the longer ones only bound a failing
 * run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/db.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

// Blocks the calling thread until the coroutine ends, and get() rethrows what escaped it. Call it
// from outside the runtime, since it would tie up one of the runtime's own threads. Callers pass
// the result of a lambda called in place: that closure lives until the full expression ends, so
// its captures outlast the coroutine.
template <typename T>
T run_on(Runtime& rt, awaitable<T> a) {
  return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
}

// Without a default constructor, it compiles as a result only if run_blocking never needs an empty
// T to fill in later.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(RunBlocking, ReturnsValuesOffTheRuntime) {
  Runtime rt(2);
  auto caller = std::this_thread::get_id();
  auto r = run_on(rt, [&]() -> awaitable<std::tuple<int, std::string, int, bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    std::thread::id io_thread = std::this_thread::get_id();
    bool blocking_elsewhere = false;
    int n = co_await run_blocking([&] {
      blocking_elsewhere = std::this_thread::get_id() != io_thread && std::this_thread::get_id() != caller;
      return 42;
    });
    std::string s = co_await run_blocking([] { return std::string("도면"); });
    NoDefault nd = co_await run_blocking([] { return NoDefault(7); });
    int touched = 0;
    co_await run_blocking([&] { touched = 1; });
    // The caller resumes on its own executor, not on the blocking pool.
    bool back_home = ex.target<asio::io_context::executor_type>()->running_in_this_thread();
    // 7 from the job's object plus 1 from the void job gives 8, so the void job had run before its
    // co_await returned.
    co_return std::tuple{n, s, nd.value + touched, blocking_elsewhere, back_home};
  }());
  EXPECT_EQ(std::get<0>(r), 42);
  EXPECT_EQ(std::get<1>(r), "도면");
  EXPECT_EQ(std::get<2>(r), 8);
  EXPECT_TRUE(std::get<3>(r));
  EXPECT_TRUE(std::get<4>(r));
}

TEST(RunBlocking, FailuresBecomeErrorTexts) {
  Runtime rt(2);
  // Folds the way a call ended into one string. DbError is caught before its base Error because
  // handlers are tried in order; "other" would mean an exception came through unconverted.
  auto caught = [&](auto fn) {
    return run_on(rt, [fn]() -> awaitable<std::string> {
      try {
        co_await run_blocking(fn);
      } catch (const DbError& e) {
        co_return "db:" + std::to_string(e.code()) + ":" + e.what();
      } catch (const Error& e) {
        co_return std::string("error:") + e.what();
      } catch (...) {
        co_return std::string("other");
      }
      co_return std::string("none");
    }());
  };
  EXPECT_EQ(caught([] { throw std::runtime_error("disk full"); }), "error:disk full");
  EXPECT_EQ(caught([] { throw Error("도면 없음"); }), "error:도면 없음");
  // An int carries no message, so a fixed text stands in.
  EXPECT_EQ(caught([] { throw 5; }), "error:unknown error");
  EXPECT_EQ(caught([]() -> int { throw std::out_of_range("idx"); }), "error:idx");
  // A subclass of Error keeps its type (and its extended code).
  EXPECT_EQ(caught([] { throw DbError(2067, "UNIQUE constraint failed"); }), "db:2067:UNIQUE constraint failed");
  EXPECT_EQ(caught([] {}), "none");
}

TEST(Async, SemaphoreTryAcquireAndWaiting) {
  Runtime rt(2);
  Semaphore sem(rt.executor(), 2);
  EXPECT_TRUE(sem.try_acquire());
  EXPECT_TRUE(sem.try_acquire());
  EXPECT_FALSE(sem.try_acquire());
  sem.release();
  EXPECT_TRUE(sem.try_acquire());

  // acquire() waits until a permit comes back.
  std::promise<void> got;
  asio::co_spawn(rt.executor(), [&]() -> awaitable<void> { co_await sem.acquire(); }, [&](std::exception_ptr) {
    got.set_value();
  });
  auto fut = got.get_future();
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
  sem.release();
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
  // The released permit went to the waiter, so none is left to take.
  EXPECT_FALSE(sem.try_acquire());

  // A Permit gives its permit back when it goes.
  sem.release();
  // Both permits were out; two releases make two free, enough for p and q and none for a third.
  sem.release();
  {
    Permit p = run_on(rt, acquire_permit(sem));
    EXPECT_TRUE(p);
    Permit q = run_on(rt, acquire_permit(sem));
    EXPECT_FALSE(sem.try_acquire());
  }
  EXPECT_TRUE(sem.try_acquire());
}

TEST(Async, AsyncMutexSerialises) {
  Runtime rt(4);
  AsyncMutex mutex(rt.executor());
  std::atomic<int> inside{0}, most{0}, done{0};
  std::promise<void> all;
  constexpr int kTasks = 16;
  for (int i = 0; i < kTasks; ++i) {
    spawn(rt.executor(), [&]() -> awaitable<void> {
      auto held = co_await mutex.lock();
      int now = ++inside;
      int prev = most.load();
      // Raises the maximum without a lock: a failed exchange reloads prev, and the loop ends once
      // prev is at least now.
      while (now > prev && !most.compare_exchange_weak(prev, now)) {
      }
      co_await sleep_for(2ms);  // suspended while holding the lock
      // Counted down before the lock is given up; the other way round, the next holder could count
      // 2 without any overlap.
      --inside;
      held.reset();
      // Counted after the release, so once all 16 are done the mutex is free for try_lock below.
      if (++done == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(most.load(), 1);
  auto p = mutex.try_lock();
  EXPECT_TRUE(p);
  EXPECT_FALSE(mutex.try_lock());
}

TEST(Async, CancelSignalWakesWaitersAcrossThreads) {
  Runtime rt(4);
  CancelSignal sig(rt.executor());
  EXPECT_FALSE(sig.cancelled());
  constexpr int kWaiters = 5;
  std::atomic<int> woke{0};
  std::promise<void> all;
  for (int i = 0; i < kWaiters; ++i)
    spawn(rt.executor(), [&]() -> awaitable<void> {
      co_await sig.wait();
      if (++woke == kWaiters) all.set_value();
    });
  auto fut = all.get_future();
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(woke.load(), 0);
  std::thread([&] { sig.cancel(); }).join();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sig.cancelled());
  // A wait after the cancel completes at once; a second cancel is harmless.
  sig.cancel();
  run_on(rt, sig.wait());
}

TEST(Async, ChannelCarriesValuesBetweenTasks) {
  Runtime rt(2);
  Channel<int> ch(rt.executor(), 4);
  std::thread producer([&] {
    // The three values fit the capacity of 4, so they are buffered with no receiver yet. The empty
    // error code makes each receive return its value instead of throwing.
    for (int i = 1; i <= 3; ++i) ch.try_send(boost::system::error_code{}, i);
  });
  producer.join();
  int sum = run_on(rt, [&]() -> awaitable<int> {
    int s = 0;
    for (int i = 0; i < 3; ++i) s += co_await ch.async_receive(use_awaitable);
    co_return s;
  }());
  EXPECT_EQ(sum, 6);
}

TEST(Runtime, SpawnLogsEscapedFailuresAndSleeps) {
  Runtime rt(2);
  log::Capture cap;
  std::promise<void> ran;
  spawn(
      rt.executor(),
      [&]() -> awaitable<void> {
        auto t0 = std::chrono::steady_clock::now();
        co_await sleep_for(30ms);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
        ran.set_value();
        throw Error("no bridge");
      },
      "[cad]");
  ran.get_future().wait();
  // The promise is set before the throw, so the log line may come later; this polls for about a
  // second.
  for (int i = 0; i < 200 && !cap.contains("[cad] task failed: no bridge"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"[cad] task failed: no bridge"});
}

// Work handed in from other threads (the shell, the blocking pool) must still
// spread over the runtime's threads: two such tasks that each wait for the
// other can only both finish when they run at the same time.
TEST(Runtime, TasksHandedInFromOutsideRunSideBySide) {
  Runtime rt(2);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  // Blocks its thread on purpose instead of suspending. On a single thread the first task would
  // time out with arrived at 1 and return false.
  auto meet = [&]() -> awaitable<bool> {
    std::unique_lock l(m);
    ++arrived;
    cv.notify_all();
    co_return cv.wait_for(l, 5s, [&] { return arrived == 2; });
  };
  auto a = asio::co_spawn(rt.executor(), meet(), asio::use_future);
  auto b = asio::co_spawn(rt.executor(), meet(), asio::use_future);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

}  // namespace
}  // namespace vq
