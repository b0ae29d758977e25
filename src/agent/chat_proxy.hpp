#pragma once
// The user interface's own chat requests through the back end's chat proxy:
// one plain request, one streamed request read as an event stream with its
// answer text forwarded piece by piece, and the cancel of a running stream.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq::chat {

inline constexpr std::string_view kInvalidStreamId = "스트림 id 형식이 올바르지 않습니다";
inline constexpr std::string_view kActivityUnreadable = "활동 기록 메타데이터 형식이 올바르지 않습니다";
inline constexpr std::string_view kActivityMode = "지원하지 않는 활동 기록 모드입니다";
inline constexpr std::string_view kActivityQuery = "활동 기록 질문은 1~4000자의 텍스트여야 합니다";
inline constexpr std::string_view kActivityTaskId = "활동 기록 taskId 형식이 올바르지 않습니다";
inline constexpr std::string_view kActivityPlatform = "활동 기록 platform 형식이 올바르지 않습니다";
inline constexpr std::string_view kStreamReadFailurePrefix = "스트림 수신 실패: ";

inline constexpr std::chrono::seconds kChatStreamTimeout{300};
// Bounds of one stream: a line still waiting for its line feed, the answer
// text gathered for the result, and the error body that is read and logged.
inline constexpr std::size_t kMaxStreamLineBytes = 1 << 20;
inline constexpr std::size_t kMaxStreamTextBytes = 16 << 20;
inline constexpr std::size_t kMaxErrorBodyBytes = 64 << 10;

// Throws vq::Error(kInvalidStreamId) unless the id is 1 to 64 ASCII letters,
// digits, "-" or "_".
void validate_chat_stream_id(std::string_view id);

struct StudioActivityMeta {
  std::string mode;
  std::string query;                    // trimmed
  std::optional<std::string> platform;  // trimmed
  std::string task_id;                  // trimmed
};

// Takes "_studioActivity" out of an object body (also when it is invalid) and
// checks it; throws vq::Error with the failing rule's text.
std::optional<StudioActivityMeta> take_studio_activity(json::value& body);

// The analytics event of one finished chat request.
json::object make_chat_activity_event(const StudioActivityMeta& meta, bool success,
                                      std::chrono::steady_clock::time_point started,
                                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The answer text one event-stream line carries, if any.
std::optional<std::string> read_chat_stream_line(std::string_view line);

// Cuts an event stream into lines, keeping at most kMaxStreamLineBytes of a
// line that has not ended yet.
class ChatStreamLines {
 public:
  // False when the pending line grew beyond the bound.
  bool append(std::string_view bytes);
  // The next complete line, decoded (invalid UTF-8 as U+FFFD) and without
  // its trailing white space.
  std::optional<std::string> next_line();
  // The bytes left after the last line feed, as one line.
  std::string rest();

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;
};

// The cancel flags of running streams by stream id (one per process).
class ChatStreamRegistry {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // A new flag under the id; an older stream's entry is replaced.
  Flag open(const std::string& id);
  // Removes the id's entry only when it still holds this stream's flag.
  void close(const std::string& id, const Flag& flag);
  // Sets the flag of the id's entry; false when there is none.
  bool cancel(const std::string& id);

 private:
  std::mutex m_;
  std::map<std::string, Flag> flags_;
};
ChatStreamRegistry& chat_stream_registry();

struct ChatStreamOutcome {
  std::string text;
  bool cancelled = false;
  std::optional<std::string> error;
};

// Sends the streamed chat request and reads its answer; every delta goes to
// on_delta (on the HTTP transfer thread) as soon as its line is complete.
// The references must outlive the call.
awaitable<ChatStreamOutcome> stream_ai_chat(const api::ApiClient& api, const std::string& access_token,
                                            const json::value& body,
                                            const std::function<void(const std::string&)>& on_delta,
                                            const ChatStreamRegistry::Flag& cancel);

void register_chat_proxy_commands(CommandTable& t);

}  // namespace vq::chat
