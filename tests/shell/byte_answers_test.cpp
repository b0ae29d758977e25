#include <gtest/gtest.h>

#include <set>

#include "app/shell/byte_answers.hpp"

namespace vq::shell {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const std::string> bytes_of(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(ByteAnswers, EachIdIsFetchedOnceAndUnclaimedBytesAreDropped) {
  ByteAnswers answers(60s);
  auto t0 = ByteAnswers::Clock::time_point{} + 1h;
  auto a = answers.put(bytes_of(std::string("\0\1\2", 3)), t0);
  auto b = answers.put(bytes_of("second"), t0 + 30s);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(answers.held(), 2u);

  auto got = answers.take(a, t0 + 1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string("\0\1\2", 3));
  EXPECT_EQ(answers.take(a, t0 + 1s), nullptr) << "an id answers once";
  EXPECT_EQ(answers.take("", t0), nullptr);
  EXPECT_EQ(answers.take(b.substr(0, 63), t0), nullptr);

  // b was held at t0 + 30 s: unclaimed at t0 + 90 s it is gone.
  answers.drop_expired(t0 + 89s);
  EXPECT_EQ(answers.held(), 1u);
  EXPECT_EQ(answers.take(b, t0 + 90s), nullptr);
  EXPECT_EQ(answers.held(), 0u);

  // A put sweeps too, so stale bytes never pile up between calls.
  answers.put(bytes_of("old"), t0);
  answers.put(bytes_of("new"), t0 + 61s);
  EXPECT_EQ(answers.held(), 1u);
}

TEST(ByteAnswers, IdsDoNotRepeat) {
  ByteAnswers answers;
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(answers.put(bytes_of("x")));
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(ByteAnswers, OnlyTheAnswerPathNamesAnId) {
  EXPECT_EQ(byte_answer_id("/__answer/abc"), "abc");
  EXPECT_EQ(byte_answer_id("/__answer/"), std::nullopt);
  EXPECT_EQ(byte_answer_id("/index.html"), std::nullopt);
  EXPECT_EQ(byte_answer_id("/x/__answer/abc"), std::nullopt);
}

}  // namespace
}  // namespace vq::shell
