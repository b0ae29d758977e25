#pragma once
// Binary answers on their way to the page. The shell never puts bytes into
// script text: it holds them under a one-time id that cannot be guessed, the
// page's bridge fetches them once from the app's own scheme as an
// ArrayBuffer, and what is not fetched in time is dropped.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vq::shell {

// The path under the app's origin where the page fetches an answer's bytes.
inline constexpr std::string_view kByteAnswerPath = "/__answer/";

// The id of a byte-answer path, or nothing for any other path.
std::optional<std::string_view> byte_answer_id(std::string_view path);

class ByteAnswers {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kDefaultTtl = std::chrono::seconds(60);

  explicit ByteAnswers(Clock::duration ttl = kDefaultTtl) : ttl_(ttl) {}

  // Holds the bytes and returns their id: 32 random bytes as hex.
  std::string put(std::shared_ptr<const std::string> bytes, Clock::time_point now = Clock::now());
  // The bytes of an id, once: the entry is gone afterwards. Nothing for an
  // unknown, taken or expired id.
  std::shared_ptr<const std::string> take(std::string_view id, Clock::time_point now = Clock::now());
  // Drops what was not taken within the time-to-live.
  void drop_expired(Clock::time_point now = Clock::now());
  std::size_t held() const;
  Clock::duration ttl() const { return ttl_; }

 private:
  struct Entry {
    std::shared_ptr<const std::string> bytes;
    Clock::time_point expires;
  };
  void drop_expired_locked(Clock::time_point now);

  Clock::duration ttl_;
  mutable std::mutex m_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace vq::shell
