// The line reader of the single instance and the test display helper: a line
// past its bound is refused however the writer splits it into blocks.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/read_line.hpp"

namespace vq::platform {
namespace {

struct Pipe {
  int fds[2]{-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_writer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

// Writes `text` in blocks of `block` bytes from another thread while the
// line is read, pausing between them so each arrives as a read of its own,
// then closes the writing end.
std::thread write_in_blocks(Pipe& p, std::string text, std::size_t block) {
  return std::thread([&p, text = std::move(text), block] {
    for (std::size_t at = 0; at < text.size(); at += block) {
      auto part = text.substr(at, block);
      if (::write(p.fds[1], part.data(), part.size()) != static_cast<ssize_t>(part.size())) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    p.close_writer();
  });
}

struct Case {
  const char* name;
  std::string sent;
  std::size_t max;
  std::optional<std::string> expected;
};

TEST(ReadLine, KeepsItsBoundWhateverTheBlockSizes) {
  const std::string long_line(5000, 'x');
  const std::vector<Case> cases = {
      {"a line within the bound", "12345\n", 16, "12345"},
      {"a line exactly at the bound", std::string(16, 'a') + "\n", 16, std::string(16, 'a')},
      {"one byte past the bound", std::string(17, 'a') + "\n", 16, std::nullopt},
      {"past the bound, its newline in the same block as its start", long_line + "\n", 16, std::nullopt},
      {"past a large bound", long_line + "\n", 4096, std::nullopt},
      {"the end of the stream ends a line", "77", 16, "77"},
      {"only what comes before the first newline", "1\n2\n", 16, "1"},
      {"nothing before the end", "", 16, std::nullopt},
  };
  for (std::size_t block : {std::size_t{7}, std::size_t{4096}, std::size_t{8192}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(block));
      Pipe p;
      // A pipe holds 64 KiB, more than any case: the writer never waits for
      // the reader, which may stop early.
      auto writer = write_in_blocks(p, c.sent, block);
      EXPECT_EQ(read_line(p.fds[0], std::chrono::seconds(5), c.max), c.expected);
      writer.join();
    }
  }
}

TEST(ReadLine, GivesUpAtItsTimeOut) {
  Pipe p;
  ASSERT_EQ(::write(p.fds[1], "no newline", 10), 10);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_line(p.fds[0], std::chrono::milliseconds(50), 64), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(45));
}

}  // namespace
}  // namespace vq::platform
