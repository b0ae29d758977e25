#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/deadline_watch.hpp"
#include "runtime/runtime.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What fired, in order, and when.
struct Fired {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Clock::time_point>> seen;

  std::function<void()> note(std::string name) {
    return [this, name] {
      std::lock_guard l(m);
      seen.emplace_back(name, Clock::now());
      cv.notify_all();
    };
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return seen.size() >= n; });
  }
};

TEST(DeadlineWatch, FiresEachDeadlineInOrderAndNeverEarly) {
  // Added latest first, so every later add is earlier than the armed one;
  // "dropped" is removed before its time; "after-gone" comes once the entry
  // the timer was armed for has been removed. "late" is far behind the
  // others (more than ten times the latest of them), so that a loaded
  // machine's slow wake-ups cannot be taken for a wait for the first arming.
  struct Case {
    const char* name;
    std::chrono::milliseconds in;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"late", 1500ms, false}, {"dropped", 20ms, true}, {"middle", 120ms, false}, {"early", 60ms, false},
      {"same-as-early", 60ms, false},
  };
  Runtime rt(2);
  auto ex = rt.executor();
  auto& watch = DeadlineWatch::of(ex);
  Fired fired;
  const auto start = Clock::now();
  std::map<std::string, Clock::time_point> due;
  std::vector<std::optional<DeadlineWatch::Key>> keys;
  for (const auto& c : cases) {
    due[c.name] = start + c.in;
    keys.push_back(watch.add(ex, start + c.in, fired.note(c.name)));
    ASSERT_TRUE(keys.back());
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    if (cases[i].removed) watch.remove(*keys[i]);
  // The timer is armed for "dropped"'s time with nothing left there; an entry
  // added now must still fire on its own time.
  due["after-gone"] = Clock::now() + 90ms;
  ASSERT_TRUE(watch.add(ex, due["after-gone"], fired.note("after-gone")));

  ASSERT_TRUE(fired.wait_for_count(5, 60s));
  std::this_thread::sleep_for(100ms);  // nothing else may come
  std::lock_guard l(fired.m);
  std::vector<std::string> order;
  for (auto& [name, at] : fired.seen) {
    order.push_back(name);
    EXPECT_GE(at, due[name]) << name << " fired early";
    // Not held back until the timer's first arming ran out.
    if (name != "late") {
      EXPECT_LT(at, due["late"]) << name << " waited for the latest deadline";
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"early", "same-as-early", "after-gone", "middle", "late"}));
}

}  // namespace
}  // namespace vq
