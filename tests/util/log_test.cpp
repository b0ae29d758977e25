#include <gtest/gtest.h>

#include <thread>

#include "util/log.hpp"

namespace vq {
namespace {

TEST(Log, CaptureNestsAndKeepsWholeLines) {
  log::Capture outer;
  log::line("[api] first");
  {
    log::Capture inner;
    log::f("[cad] {} {}", "platform", 3);
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"[cad] platform 3"});
    EXPECT_TRUE(inner.contains("platform 3"));
  }
  log::line("[api] last");
  // The outer capture got back its sink when the inner one ended.
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"[api] first", "[api] last"}));
  EXPECT_EQ(outer.joined(), "[api] first\n[api] last\n");

  // Lines from many threads arrive whole, none lost.
  log::Capture many;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) log::f("[realtime] thread {} line {}", t, i);
    });
  for (auto& th : threads) th.join();
  auto lines = many.lines();
  ASSERT_EQ(lines.size(), 800u);
  for (auto& l : lines) EXPECT_EQ(l.rfind("[realtime] thread ", 0), 0u) << l;
}

}  // namespace
}  // namespace vq
