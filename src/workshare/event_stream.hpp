#pragma once
// The reading side of a project's event stream (text/event-stream): bytes go
// in as they arrive, complete server events come out in order. Only "id:" and
// "data:" lines count; an event's data must be exactly one JSON value.
//
// A peer cannot grow memory without bound: a line or an event's data over
// kMaxStreamLineBytes / kMaxEventDataBytes is skipped to its end, and an
// event that lost a line is dropped whole.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::workshare {

inline constexpr std::size_t kMaxStreamLineBytes = std::size_t(8) << 20;
inline constexpr std::size_t kMaxEventDataBytes = std::size_t(8) << 20;
// A longer id is ignored: it would go back out as a request header.
inline constexpr std::size_t kMaxEventIdBytes = 1024;

struct StreamItem {
  enum class Kind {
    id,       // the id committed with the event that follows
    event,    // the event's JSON text as the server wrote it
    dropped,  // an event dropped for its size; text says why
  };
  Kind kind;
  std::string text;
  bool operator==(const StreamItem&) const = default;
};

class EventStreamReader {
 public:
  // Reads one more piece of the body; complete items are appended to `out`.
  void feed(std::string_view bytes, std::vector<StreamItem>& out);

 private:
  void take_text(std::string_view text, std::vector<StreamItem>& out);
  void take_line(std::string_view line, std::vector<StreamItem>& out);
  void dispatch(std::vector<StreamItem>& out);
  void lose_event();

  std::string utf8_tail_;   // the start of a character cut by the chunk end
  std::string line_;        // text of the line not yet ended
  bool skipping_line_ = false;
  std::string data_;
  bool event_lost_ = false;
  std::optional<std::string> pending_id_;
};

// The JSON text of an event's data: from its first non-blank character to the
// end of its one JSON value; nothing when the data is not exactly one value.
std::optional<std::string_view> event_json_text(std::string_view data);

// The reconnect delay: 1, 2, 4, ... seconds, never above 30. It starts again
// at 1 after a clean end, and after an attempt that lasted 10 s or more.
class ReconnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kMax{30};
  static constexpr std::chrono::seconds kLongAttempt{10};

  explicit ReconnectBackoff(std::function<Clock::time_point()> now = &Clock::now) : now_(std::move(now)) {}

  void attempt_started() { started_ = now_(); }
  // The sleep before the next attempt; the delay after it doubles.
  std::chrono::seconds next_sleep(bool clean_end);

 private:
  std::function<Clock::time_point()> now_;
  Clock::time_point started_{};
  std::chrono::seconds delay_ = kFirst;
};

}  // namespace vq::workshare
