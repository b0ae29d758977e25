// The app handle every subsystem stands on: events from any thread, managed
// states kept by type.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/app_fixture.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;

TEST(AppHandle, EmitFromManyThreadsIsCaptured) {
  test::AppFixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) f.app()->emit("cad:connection-changed", json::object{{"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  auto events = f.events();
  ASSERT_EQ(events.size(), 400u);
  std::set<std::string> seen;
  for (auto& e : events) {
    EXPECT_EQ(e.event, "cad:connection-changed");
    seen.insert(json::write(e.payload));
  }
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_TRUE(f.wait_for_event("cad:connection-changed", 10ms));
  // Managed states are kept by type; a second value of a type leaves the first.
  f.app()->manage(std::make_shared<std::string>("first"));
  f.app()->manage(std::make_shared<std::string>("second"));
  EXPECT_EQ(*f.app()->try_state<std::string>(), "first");
  EXPECT_EQ(f.app()->try_state<int>(), nullptr);
}

}  // namespace
}  // namespace vq
