// The pool of connections without a token: bounded, the oldest quiet member
// makes room for a newcomer, and a member that leaves knows whether it had
// been pushed out.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/waiting_pool.hpp"

namespace vq {
namespace {

TEST(WaitingPool, NewcomersPushOutTheOldestQuietMember) {
  struct Case {
    std::string name;
    std::set<int> busy;       // members (by join order) about to be served
    int expected_victim;      // pushed out by the fourth join into a pool of three
  };
  const std::vector<Case> cases = {
      {"all quiet: the oldest", {}, 0},
      {"the oldest busy: the next", {0}, 1},
      {"two busy: the youngest quiet one", {0, 1}, 2},
      {"all busy: the oldest after all", {0, 1, 2}, 0},
  };
  for (const auto& c : cases) {
    auto pool = WaitingPool::make(3);
    std::vector<int> dropped;
    std::vector<WaitingPool::Member> members;
    for (int i = 0; i < 4; ++i) {
      bool busy = c.busy.count(i) > 0;
      members.push_back(pool->join([&dropped, i] { dropped.push_back(i); }, [busy] { return busy; }));
    }
    EXPECT_EQ(dropped, std::vector<int>{c.expected_victim}) << c.name;
    EXPECT_EQ(pool->size(), 3u) << c.name;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(members[static_cast<std::size_t>(i)].leave(), i != c.expected_victim) << c.name;
    EXPECT_EQ(pool->size(), 0u) << c.name;
  }
}

TEST(WaitingPool, MembersLeaveWhenTheyGo) {
  auto pool = WaitingPool::make(2);
  int drops = 0;
  {
    auto a = pool->join([&] { ++drops; });
    EXPECT_EQ(pool->size(), 1u);
  }
  EXPECT_EQ(pool->size(), 0u);
  auto b = pool->join([&] { ++drops; });
  auto c = pool->join([&] { drops += 10; });
  auto d = pool->join([&] { drops += 100; });  // pushes b out
  EXPECT_EQ(drops, 1);
  EXPECT_FALSE(b.leave());
  EXPECT_FALSE(b.leave());  // once out, always out
  auto moved = std::move(c);
  EXPECT_EQ(pool->size(), 2u);
  EXPECT_TRUE(moved.leave());
  EXPECT_TRUE(d.leave());
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(drops, 1);
}

}  // namespace
}  // namespace vq
