#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "app/shell/byte_answers.hpp"

namespace vq::shell {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const std::string> bytes_of(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// An answer is fetched in pieces, in order and each once, as views into the
// bytes it holds (no copy); it goes with its last piece, when the page drops
// it, or when no piece was asked for within the time-to-live.
TEST(ByteAnswers, PiecesComeInOrderOnceAndUnclaimedBytesAreDropped) {
  ByteAnswers answers(60s, 4);
  auto t0 = ByteAnswers::Clock::time_point{} + 1h;
  auto bytes = bytes_of(std::string("0123\0\1\2\3" "89", 10));
  auto a = answers.put(bytes, t0);
  auto b = answers.put(bytes_of("second"), t0 + 30s);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(answers.held(), 2u);

  EXPECT_FALSE(answers.next_piece(a, 1, t0)) << "out of turn";
  auto first = answers.next_piece(a, 0, t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->view, "0123");
  EXPECT_EQ(first->view.data(), bytes->data()) << "a view, not a copy";
  EXPECT_FALSE(answers.next_piece(a, 0, t0)) << "a piece answers once";
  auto second = answers.next_piece(a, 1, t0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->view, std::string("\0\1\2\3", 4));
  auto last = answers.next_piece(a, 2, t0);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->view, "89");
  EXPECT_EQ(answers.held(), 1u) << "gone with its last piece";
  EXPECT_FALSE(answers.next_piece(a, 3, t0));
  EXPECT_FALSE(answers.next_piece("", 0, t0));
  EXPECT_FALSE(answers.next_piece(b.substr(0, 63), 0, t0));

  // b was held at t0 + 30 s; a piece at t0 + 80 s keeps it to t0 + 140 s.
  EXPECT_TRUE(answers.next_piece(b, 0, t0 + 80s));
  answers.drop_expired(t0 + 139s);
  EXPECT_EQ(answers.held(), 1u);
  answers.drop_expired(t0 + 140s);
  EXPECT_EQ(answers.held(), 0u);
  EXPECT_FALSE(answers.next_piece(b, 1, t0 + 140s));

  // A put sweeps too, so stale bytes never pile up between calls.
  answers.put(bytes_of("old"), t0);
  auto fresh = answers.put(bytes_of("new"), t0 + 61s);
  EXPECT_EQ(answers.held(), 1u);
  // The page lets go of an answer it no longer wants.
  answers.drop(fresh);
  EXPECT_EQ(answers.held(), 0u);
  EXPECT_FALSE(answers.next_piece(fresh, 0, t0 + 61s));
  // A page loaded anew fetches none of what was held.
  answers.put(bytes_of("one"), t0 + 61s);
  answers.put(bytes_of("two"), t0 + 61s);
  answers.drop_all();
  EXPECT_EQ(answers.held(), 0u);
}

// WebKit reads a response into 8 KiB and sends each read to the web process
// as one message; past 4 KiB a message goes through shared memory of its own,
// which made a hand-over crawl. A piece read that way still comes whole, in
// order, and a read at a time never hands out more than stays inline.
TEST(ByteAnswers, APieceIsReadInReadsThatStayInline) {
  constexpr std::size_t kWebKitRead = 8192, kInlineLimit = 4096;
  std::string text(3 * ByteAnswers::kReadBytes + 17, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 + 7);
  ByteAnswers answers(60s, text.size() - 5);
  auto id = answers.put(bytes_of(text));
  for (std::size_t index : {0u, 1u}) {
    auto piece = answers.next_piece(id, index);
    ASSERT_TRUE(piece);
    std::string got;
    std::vector<char> buffer(kWebKitRead);
    std::size_t reads = 0;
    for (std::size_t n; (n = piece->read(buffer.data(), buffer.size())) > 0; ++reads) {
      EXPECT_LE(n, kInlineLimit - 256) << "read " << reads << " goes out of line";
      got.append(buffer.data(), n);
    }
    EXPECT_EQ(got, piece->view) << "piece " << index;
    EXPECT_EQ(piece->read(buffer.data(), buffer.size()), 0u) << "a read past the end";
  }
  // A smaller buffer is never overrun.
  auto again = answers.put(bytes_of(text));
  auto piece = answers.next_piece(again, 0);
  ASSERT_TRUE(piece);
  char small[5];
  EXPECT_EQ(piece->read(small, sizeof small), sizeof small);
  EXPECT_EQ(std::string(small, sizeof small), text.substr(0, 5));
}

TEST(ByteAnswers, IdsDoNotRepeat) {
  ByteAnswers answers;
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(answers.put(bytes_of("x")));
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(ByteAnswers, OnlyTheAnswerPathNamesAPiece) {
  struct Case {
    std::string path;
    std::optional<std::pair<std::string, std::size_t>> piece;
  };
  const std::vector<Case> cases = {
      {"/__answer/abc/0", std::pair<std::string, std::size_t>{"abc", 0}},
      {"/__answer/abc/12", std::pair<std::string, std::size_t>{"abc", 12}},
      {"/__answer/abc", std::nullopt},
      {"/__answer/abc/", std::nullopt},
      {"/__answer//0", std::nullopt},
      {"/__answer/abc/x1", std::nullopt},
      {"/__answer/abc/-1", std::nullopt},
      {"/__answer/abc/1234567890", std::nullopt},
      {"/__answer/", std::nullopt},
      {"/index.html", std::nullopt},
      {"/x/__answer/abc/0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = byte_answer_piece(c.path);
    ASSERT_EQ(got.has_value(), c.piece.has_value()) << c.path;
    if (!got) continue;
    EXPECT_EQ(got->id, c.piece->first) << c.path;
    EXPECT_EQ(got->index, c.piece->second) << c.path;
  }
}

}  // namespace
}  // namespace vq::shell
