/*
 * Relays the page's chat requests to the back end and turns what comes back into a command result.
 * Both request commands take the activity record out of the body, fetch an access token, post the
 * body, and report the activity in a detached task once the post has ended. For a stream, incoming
 * chunks pass through a line cutter and an event parser into a reader that forwards each delta and
 * gathers the whole text; after the transfer that reader is settled into one outcome. A running
 * stream and its cancel command meet only in the process-wide flag registry.
 */
#include "agent/chat_proxy.hpp"

#include <algorithm>

#include "api/analytics.hpp"
#include "api/chat.hpp"
#include "auth/service.hpp"
#include "cad/platform.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::chat {

namespace {

// Tab and line breaks are control characters too, so they are let back in by name; a question of
// several lines stays valid.
bool is_allowed_query_char(char32_t cp) { return !text::is_control(cp) || cp == '\t' || cp == '\n' || cp == '\r'; }

std::string as_string(const json::value& v) { return std::string(v.get_string().data(), v.get_string().size()); }

// Accepts four keys only: an unknown one fails the whole record instead of being ignored. A
// platform that is absent or null leaves the field empty, while any other non-string value is an
// error.
StudioActivityMeta read_activity_record(const json::value& v) {
  if (!v.is_object()) throw Error(std::string(kActivityUnreadable));
  const auto& o = v.get_object();
  for (auto& [key, _] : o)
    if (key != "mode" && key != "query" && key != "platform" && key != "taskId")
      throw Error(std::string(kActivityUnreadable));
  auto required_text = [&](std::string_view key) {
    auto* m = json::find(o, key);
    if (!m || !m->is_string()) throw Error(std::string(kActivityUnreadable));
    return as_string(*m);
  };
  StudioActivityMeta meta;
  meta.mode = required_text("mode");
  meta.query = required_text("query");
  meta.task_id = required_text("taskId");
  if (auto* p = json::find(o, "platform"); p && !p->is_null()) {
    if (!p->is_string()) throw Error(std::string(kActivityUnreadable));
    meta.platform = as_string(*p);
  }
  return meta;
}

void trim_line_end(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.pop_back();
}

// A log and parse view of an error body, cut to its bound.
std::string bounded_body(std::string_view body) {
  // The cut counts bytes and may split a multi-byte character. The validity check then fails and
  // the lossy decoding replaces the broken tail, so later parsing and logging get valid UTF-8.
  if (body.size() > kMaxErrorBodyBytes) body = body.substr(0, kMaxErrorBodyBytes);
  return text::is_valid_utf8(body) ? std::string(body) : text::lossy_utf8(body);
}

// A credit error in the body wins at any status. Otherwise a status up to 499 shows the detail
// found in the body, while from 500 on the body goes to the log alone and the user gets a general
// text with the number.
std::string status_error(long status, std::string_view raw_body) {
  auto body = bounded_body(raw_body);
  if (auto credit = api::parse_credit_error(body)) return *credit;
  if (status <= 499) return api::status_failure_text("AI 응답", status) + api::api_error_detail(body);
  log::f("[api] chat stream transient failure (HTTP {}): {}", status, body);
  return fmt::format("AI 서비스가 일시적으로 혼잡합니다. 잠시 후 다시 시도해 주세요. (HTTP {})", status);
}

// What the transfer thread builds while the answer arrives; read by the
// awaiting task only after the transfer completed.
struct StreamReader {
  ChatStreamRegistry::Flag cancel;
  std::function<void(const std::string&)> on_delta;
  ChatStreamLines lines;
  std::string text;
  // Records that this reader stopped the transfer itself, which lets settle_stream tell a cancel
  // from a broken connection.
  bool cancelled = false;
  std::optional<std::string> failure;

  // False means the text bound was hit and the transfer must stop. A line without answer text is a
  // success with nothing to add.
  bool take_line(const std::string& line) {
    auto delta = read_chat_stream_line(line);
    if (!delta) return true;
    // Checked before the delta is forwarded, so the page is not sent a piece that the gathered
    // text lacks.
    if (text.size() + delta->size() > kMaxStreamTextBytes) {
      failure = fmt::format("{}answer text longer than {} bytes", kStreamReadFailurePrefix, kMaxStreamTextBytes);
      return false;
    }
    on_delta(*delta);
    text += *delta;
    return true;
  }

  bool on_chunk(std::string_view bytes) {
    // The flag is polled as bytes arrive, so a cancel takes effect with the next chunk, not at
    // once.
    if (cancel->load()) {
      cancelled = true;
      return false;
    }
    if (!lines.append(bytes)) {
      failure = fmt::format("{}event-stream line longer than {} bytes", kStreamReadFailurePrefix,
                            kMaxStreamLineBytes);
      return false;
    }
    // One chunk may complete several lines or none. Draining until nothing is returned also
    // matters for memory, since that last call is what drops the consumed bytes from the buffer.
    while (auto line = lines.next_line()) {
      if (!take_line(*line)) return false;
      // Read again after each line, so a cancel during a large chunk holds back the remaining
      // deltas. The line just taken stays in the text.
      if (cancel->load()) {
        cancelled = true;
        return false;
      }
    }
    return true;
  }
};

// The command's outcome once the transfer is over.
ChatStreamOutcome settle_stream(const api::HttpResult& r, StreamReader& reader) {
  // The order of the checks decides which cause is reported. The reader's own failure and cancel
  // come before r.ok(), because stopping the transfer from the callback must not be reported as a
  // connection fault.
  ChatStreamOutcome out;
  if (!r.got_head) {
    out.error = std::string(api::kSendFailurePrefix) + r.error;
    return out;
  }
  const long status = r.response.status;
  if (status < 200 || status > 299) {
    // A body cut short counts as unreadable.
    out.error = status_error(status, r.ok() ? std::string_view(r.response.body) : std::string_view());
    return out;
  }
  if (reader.failure) {
    out.error = std::move(reader.failure);
    return out;
  }
  // A cancelled stream is no error: it keeps the text gathered so far and drops the unfinished
  // line. Only a complete transfer reads the rest, so a last event without a line feed still
  // counts.
  if (reader.cancelled) {
    out.cancelled = true;
  } else if (!r.ok()) {
    out.error = std::string(kStreamReadFailurePrefix) + r.error;
    return out;
  } else if (!reader.take_line(reader.lines.rest())) {
    out.error = std::move(reader.failure);
    return out;
  }
  out.text = std::move(reader.text);
  return out;
}

// Removes the stream's registry entry however the command ends.
struct RegistryEntry {
  std::string id;
  ChatStreamRegistry::Flag flag;
  ~RegistryEntry() { chat_stream_registry().close(id, flag); }
};

// Failures of the post end here in the log, so they cannot change the outcome of the chat command
// that started it.
awaitable<void> post_activity(std::shared_ptr<api::ApiClient> api, std::string token, json::object event) {
  const json::value batch_event = std::move(event);
  try {
    co_await api::post_analytics_events(*api, std::move(token), batch_event);
  } catch (const std::exception& e) {
    log::f("[critic] {}", e.what());
  }
}

// Starts a detached post of the event; nobody waits for it.
void report_chat_activity(const asio::any_io_executor& ex, std::shared_ptr<api::ApiClient> api, std::string token,
                          json::object event) {
  // The captures are copied into by-value parameters of the coroutine, so a started post does not
  // depend on the lambda staying alive.
  spawn(ex, [api = std::move(api), token = std::move(token), event = std::move(event)]() {
    return post_activity(api, token, event);
  }, "[critic]");
}

// "body" is any JSON value; an absent one reads as null.
json::value body_argument(const Call& c) { return c.opt_any("body").value_or(nullptr); }

// Turns a failed token result into an exception, which ends either command before the chat request
// is sent and before any activity is reported.
awaitable<std::string> access_token_or_fail(auth::AuthService& auth) {
  auto token = co_await auth.access_token();
  if (!token.ok()) throw Error(token.error());
  co_return token.value();
}

}  // namespace

void validate_chat_stream_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || !ascii::is_id_text(id))
    throw Error(std::string(kInvalidStreamId));
}

std::optional<StudioActivityMeta> take_studio_activity(json::value& body) {
  if (!body.is_object()) return std::nullopt;
  auto& o = body.get_object();
  auto it = o.find("_studioActivity");
  if (it == o.end()) return std::nullopt;
  // Moved out before the erase, which destroys the member and makes the iterator unusable.
  json::value raw = std::move(it->value());
  o.erase(it);

  auto meta = read_activity_record(raw);
  if (meta.mode != "critic") throw Error(std::string(kActivityMode));
  auto query = text::trim(meta.query);
  bool query_ok = !query.empty() && text::scalar_count(query) <= 4000;
  // The length counts Unicode scalars after trimming, not bytes: 4000 Hangul syllables pass
  // although they take 12000 bytes. next_scalar advances i, so the loop has no step of its own,
  // and it stops at the first forbidden character.
  for (std::size_t i = 0; query_ok && i < query.size();) query_ok = is_allowed_query_char(text::next_scalar(query, i));
  if (!query_ok) throw Error(std::string(kActivityQuery));
  meta.query = std::string(query);
  meta.task_id = cad::validate_cad_identifier(meta.task_id, 128, kActivityTaskId).value();
  if (meta.platform) meta.platform = cad::validate_cad_identifier(*meta.platform, 32, kActivityPlatform).value();
  return meta;
}

json::object make_chat_activity_event(const StudioActivityMeta& meta, bool success,
                                      std::chrono::steady_clock::time_point started,
                                      std::chrono::steady_clock::time_point now) {
  std::int64_t ms = 0;
  // Equal or reversed time points leave the duration at 0, so it cannot be negative. The cast
  // drops fractions: 1.9 ms is reported as 1.
  if (now > started) ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
  json::object event;
  event["source"] = "studio_critic";
  event["eventType"] = meta.mode;
  event["action"] = "query_submitted";
  // A missing platform is sent as an explicit null, so the key is present in each event.
  event["platform"] = meta.platform ? json::value(*meta.platform) : json::value(nullptr);
  event["success"] = success;
  event["durationMs"] = ms;
  event["payload"] = json::object{{"query", meta.query}, {"taskId", meta.task_id}};
  return event;
}

// Whatever does not fit the expected shape yields nothing, so an odd event is skipped and the
// stream goes on. Only the first candidate counts, and the texts of its parts are joined except
// those marked as thought: parts "A", "x" with thought true, and "B" give "AB".
std::optional<std::string> read_chat_stream_line(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  auto payload = text::trim(line.substr(5));
  if (payload.empty() || payload == "[DONE]") return std::nullopt;
  auto v = json::try_parse(payload);
  if (!v || !v->is_object()) return std::nullopt;
  auto* candidates = json::find(v->get_object(), "candidates");
  if (!candidates || !candidates->is_array() || candidates->get_array().empty()) return std::nullopt;
  const auto& first = candidates->get_array().front();
  if (!first.is_object()) return std::nullopt;
  auto* content = json::find(first.get_object(), "content");
  if (!content || !content->is_object()) return std::nullopt;
  auto* parts = json::find(content->get_object(), "parts");
  if (!parts || !parts->is_array()) return std::nullopt;
  std::string out;
  for (const auto& part : parts->get_array()) {
    if (!part.is_object()) continue;
    const auto& p = part.get_object();
    if (json::get_bool(p, "thought") == true) continue;
    if (auto t = json::get_string(p, "text")) out += *t;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool ChatStreamLines::append(std::string_view bytes) {
  buffer_.append(bytes);
  auto last_lf = buffer_.rfind('\n');
  // Only the bytes after the last line feed count against the bound: for "ab\ncde" the feed is at
  // 2, so 6 - 2 - 1 = 3 are pending. Complete lines may therefore make the buffer itself larger
  // than the bound.
  std::size_t pending = last_lf == std::string::npos ? buffer_.size() : buffer_.size() - last_lf - 1;
  return pending <= kMaxStreamLineBytes;
}

std::optional<std::string> ChatStreamLines::next_line() {
  auto lf = buffer_.find('\n', scanned_);
  if (lf == std::string::npos) {
    // Lines are consumed by moving scanned_ and the buffer is erased once, when no line feed is
    // left. Erasing per line would shift the remaining bytes each time.
    buffer_.erase(0, scanned_);
    scanned_ = 0;
    return std::nullopt;
  }
  std::string_view raw(buffer_.data() + scanned_, lf + 1 - scanned_);
  // A line that ends inside the chunk that brought it passes append at any length, so it is cut
  // here. The extra byte is room for the line feed.
  if (raw.size() > kMaxStreamLineBytes + 1) raw = raw.substr(0, kMaxStreamLineBytes + 1);
  std::string line = text::lossy_utf8(raw);
  scanned_ = lf + 1;
  // Removes the line feed and the carriage return of a CRLF ending. A blank line between events
  // comes back as an empty string, not as nullopt, so it does not end the caller's loop.
  trim_line_end(line);
  return line;
}

// Empties the cutter, so a second call gives an empty line. An empty line is harmless to the
// parser, as it lacks the "data:" prefix.
std::string ChatStreamLines::rest() {
  std::string line = text::lossy_utf8(std::string_view(buffer_).substr(scanned_));
  buffer_.clear();
  scanned_ = 0;
  trim_line_end(line);
  return line;
}

ChatStreamRegistry::Flag ChatStreamRegistry::open(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard l(m_);
  // A stream whose entry is replaced goes on with its own flag, but cancelling by id now reaches
  // the newer stream only.
  flags_[id] = flag;
  return flag;
}

void ChatStreamRegistry::close(const std::string& id, const Flag& flag) {
  std::lock_guard l(m_);
  auto it = flags_.find(id);
  // If streams A and B both opened "s1", the entry holds B's flag. A's close then finds a
  // different pointer and leaves B cancellable.
  if (it != flags_.end() && it->second == flag) flags_.erase(it);
}

bool ChatStreamRegistry::cancel(const std::string& id) {
  std::lock_guard l(m_);
  auto it = flags_.find(id);
  if (it == flags_.end()) return false;
  // The lock guards the map; the flag is atomic because the transfer thread reads it without that
  // lock.
  it->second->store(true);
  return true;
}

ChatStreamRegistry& chat_stream_registry() {
  static ChatStreamRegistry* registry = new ChatStreamRegistry();  // lives until the process exits
  return *registry;
}

awaitable<ChatStreamOutcome> stream_ai_chat(const api::ApiClient& api, const std::string& access_token,
                                            const json::value& body,
                                            const std::function<void(const std::string&)>& on_delta,
                                            const ChatStreamRegistry::Flag& cancel) {
  // Shared with the chunk callback, so the reader exists for as long as the request holds that
  // callback.
  auto reader = std::make_shared<StreamReader>();
  reader->cancel = cancel;
  reader->on_delta = on_delta;

  api::HttpRequest req = api::json_request("POST", api.url("/ai-proxy/chat"), body);
  req.bearer = access_token;
  req.timeout = kChatStreamTimeout;
  req.on_chunk = [reader](std::string_view bytes) { return reader->on_chunk(bytes); };
  // The model may think between events.
  req.event_stream = true;
  auto r = co_await api.http->send(std::move(req));
  co_return settle_stream(r, *reader);
}

void register_chat_proxy_commands(CommandTable& t) {
  t.async("proxy_chat", [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    auto api = c.state<api::ApiClient>("api");
    json::value body = body_argument(c);
    auto activity = take_studio_activity(body);
    // Taken before the token is fetched, so the reported duration includes that wait.
    auto started = std::chrono::steady_clock::now();
    std::string token = co_await access_token_or_fail(*auth);

    std::optional<json::value> answer;
    // The error is kept as text instead of leaving at once, so that the activity is reported for
    // failed requests too.
    std::string failure;
    try {
      answer = co_await api::post_ai_chat(*api, token, body);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (activity)
      report_chat_activity(c.app().executor(), api, token, make_chat_activity_event(*activity, answer.has_value(), started));
    if (!answer) throw Error(failure);
    co_return std::move(*answer);
  });

  t.async("proxy_chat_stream", [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    auto api = c.state<api::ApiClient>("api");
    std::string stream_id = c.text("streamId");
    json::value body = body_argument(c);
    ChannelRef channel = c.channel("onEvent");
    validate_chat_stream_id(stream_id);
    auto activity = take_studio_activity(body);
    auto started = std::chrono::steady_clock::now();
    std::string token = co_await access_token_or_fail(*auth);

    // From here on the entry's destructor clears the registry on each way out, a throw included.
    RegistryEntry entry{stream_id, chat_stream_registry().open(stream_id)};
    // The channel is captured by value, and the function object is a named local because
    // stream_ai_chat keeps a reference to it while suspended.
    const std::function<void(const std::string&)> send_delta = [channel](const std::string& text) {
      try {
        channel.send(json::object{{"type", "delta"}, {"text", text}});
      } catch (...) {
        // a lost channel message never stops the stream
      }
    };
    auto out = co_await stream_ai_chat(*api, token, body, send_delta, entry.flag);
    // Closed as soon as the transfer is over, before the reporting. The destructor's later close
    // then finds no entry, or another stream's flag, and does nothing.
    chat_stream_registry().close(entry.id, entry.flag);
    if (activity)
      report_chat_activity(c.app().executor(), api, token,
                           make_chat_activity_event(*activity, !out.error.has_value(), started));
    // A cancel sets no error, so it was reported as a success above and returns the partial text
    // with "cancelled" true.
    if (out.error) throw Error(*out.error);
    co_return json::object{{"text", out.text}, {"cancelled", out.cancelled}};
  });

  t.sync("proxy_chat_stream_cancel", Owner::neither, [](Call& c) -> json::value {
    std::string stream_id = c.text("streamId");
    validate_chat_stream_id(stream_id);
    // The result is ignored: a stream that has already ended is answered with null just like one
    // that was running.
    chat_stream_registry().cancel(stream_id);
    return nullptr;
  });
}

}  // namespace vq::chat
