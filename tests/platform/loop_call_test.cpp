// Work handed to a loop thread: the caller's answer is what the work did,
// never a time-out for work that shows up later.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/loop_call.hpp"
#include "support/error_text.hpp"
#include "util/error.hpp"

namespace vq::platform {
namespace {

using namespace std::chrono_literals;

// A loop on its own thread that the test can keep busy.
class Loop {
 public:
  Loop() : thread_([this] { run(); }) {}
  // Stopping does not drop work: run() leaves only when the queue is empty, so join() also waits
  // for what is still queued.
  ~Loop() {
    {
      std::lock_guard l(m_);
      busy_ = false;
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard l(m_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  // The returned function holds a plain pointer to this Loop and must not be used after it is
  // gone.
  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> fn) { post(std::move(fn)); };
  }
  // Holds back only work not yet begun; a function already running goes on.
  void set_busy(bool busy) {
    {
      std::lock_guard l(m_);
      busy_ = busy;
    }
    cv_.notify_all();
  }
  // Returns once everything queued so far has run.
  void drain() {
    std::promise<void> done;
    post([&] { done.set_value(); });
    done.get_future().wait();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || (!busy_ && !queue_.empty()); });
      if (queue_.empty() && stop_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The function runs without the lock, so it and other threads can post meanwhile.
      l.unlock();
      fn();
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false, stop_ = false;
  // Declared last so that the mutex, the queue and the flags exist before the thread starts using
  // them.
  std::thread thread_;
};

constexpr std::string_view kTimedOut = "not taken up";

TEST(CallOnLoop, RunsOnTheLoopAndPassesItsFailureOn) {
  Loop loop;
  std::thread::id ran_on;
  EXPECT_EQ(test::error_text_of([&] { call_on_loop(loop.poster(), [&] { ran_on = std::this_thread::get_id(); }, 5s, kTimedOut); }),
            "");
  // The loop thread writes `ran_on` and this thread reads it, which works because the call returns
  // only after the work is done.
  EXPECT_EQ(ran_on, loop.id());
  EXPECT_EQ(test::error_text_of([&] { call_on_loop(loop.poster(), [] { throw Error("bus closed"); }, 5s, kTimedOut); }),
            "bus closed");
}

TEST(CallOnLoop, WorkTheBusyLoopDidNotTakeUpNeverRunsLater) {
  Loop loop;
  loop.set_busy(true);
  bool ran = false;
  // The loop is held for the whole 50 ms, so the work is still waiting when the caller gives up.
  // Draining afterwards lets the loop pass whatever is left in its queue, and `ran` must still be
  // false.
  EXPECT_EQ(test::error_text_of([&] { call_on_loop(loop.poster(), [&] { ran = true; }, 50ms, kTimedOut); }),
            kTimedOut);
  loop.set_busy(false);
  loop.drain();
  EXPECT_FALSE(ran);
}

TEST(CallOnLoop, WorkBegunIsWaitedForPastTheLimit) {
  Loop loop;
  std::promise<void> started, finish;
  auto finish_signal = finish.get_future().share();
  int runs = 0;
  // The call blocks until `finish` is set, so it needs a thread of its own while the test watches
  // it.
  auto call = std::async(std::launch::async, [&] {
    return test::error_text_of([&] {
      call_on_loop(
          loop.poster(),
          [&] {
            ++runs;
            started.set_value();
            finish_signal.wait();
          },
          50ms, kTimedOut);
    });
  });
  // Makes sure the work has begun before the wait is measured; 300 ms is then far beyond the 50 ms
  // limit.
  started.get_future().wait();
  // Well past the limit, the caller still waits for the outcome.
  EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout);
  finish.set_value();
  EXPECT_EQ(call.get(), "");
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vq::platform
