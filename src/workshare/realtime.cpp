#include "workshare/realtime.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/send_mode.hpp"
#include "runtime/teardown.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "workshare/event_stream.hpp"

namespace vq::workshare {

using namespace asio::experimental::awaitable_operators;

// What the hub keeps of a running task. Stop and the task's emits share
// `emit_m`: once the task is silenced nothing more of it reaches the views.
struct RealtimeHub::Task {
  Task(asio::any_io_executor ex, std::weak_ptr<App> app, std::string project_id)
      : cancel(std::move(ex)), app(std::move(app)), project_id(std::move(project_id)) {}

  // Runs `emit` unless the task was silenced; false when it was.
  template <typename F>
  bool emit_if_live(F&& emit) {
    std::lock_guard l(emit_m);
    if (silenced) return false;
    emit();
    return true;
  }
  // Ends the task at its next wait; nothing of it is emitted any more.
  template <typename F>
  void silence(F&& last_words) {
    cancel.cancel();
    std::lock_guard l(emit_m);
    silenced = true;
    last_words();
  }

  // Silenced with "stopped" told.
  void stop() {
    silence([this] {
      if (auto a = app.lock()) emit_realtime_status(*a, project_id, kStatusStopped);
    });
  }

  CancelSignal cancel;
  std::weak_ptr<App> app;
  std::string project_id;
  std::mutex emit_m;
  bool silenced = false;
};

struct RealtimeHub::Tasks {
  std::mutex m;
  std::map<std::string, std::shared_ptr<Task>> by_project;

  // Every task goes, each told stopped: its account's session ended.
  void stop_all() {
    std::map<std::string, std::shared_ptr<Task>> ended;
    {
      std::lock_guard l(m);
      ended.swap(by_project);
    }
    for (auto& [project, task] : ended) task->stop();
  }
};

namespace {

using Task = RealtimeHub::Task;

// The answer of one connection as the transfer thread hands it over: the
// status, then raw body pieces. Everything else happens on the task.
class StreamQueue {
 public:
  explicit StreamQueue(asio::any_io_executor ex) : wake_(ex, 1), teardown_(ChannelTeardown::of(ex)) {}

  void head(long status) {
    {
      std::lock_guard l(m_);
      status_ = status;
    }
    ring();
  }
  // False (the transfer stops) when the task fell too far behind.
  bool push(std::string_view bytes) {
    {
      std::lock_guard l(m_);
      if (queued_ + bytes.size() > kMaxQueuedStreamBytes) {
        overflow_ = true;
        return false;
      }
      queued_ += bytes.size();
      chunks_.emplace_back(bytes);
    }
    ring();
    return true;
  }
  void finish() {
    {
      std::lock_guard l(m_);
      ended_ = true;
    }
    ring();
  }

  struct Batch {
    std::optional<long> status;
    std::deque<std::string> chunks;
    bool ended = false;
  };
  Batch take() {
    std::lock_guard l(m_);
    Batch b;
    b.status = std::exchange(status_, std::nullopt);
    b.chunks.swap(chunks_);
    queued_ = 0;
    b.ended = ended_;
    return b;
  }
  bool overflow() const {
    std::lock_guard l(m_);
    return overflow_;
  }
  awaitable<void> wait() { co_await wake_.async_receive(use_awaitable); }

 private:
  void ring() {
    if (!teardown_.down()) wake_.try_send(boost::system::error_code{});
  }

  mutable std::mutex m_;
  std::optional<long> status_;
  std::deque<std::string> chunks_;
  std::size_t queued_ = 0;
  bool overflow_ = false;
  bool ended_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
  ChannelTeardown& teardown_;
};

struct StreamTask {
  AppPtr app;
  AccountHandle account;  // whose stream it is
  std::shared_ptr<api::ApiClient> api;
  std::string project_id;
  std::shared_ptr<Task> task;
  RealtimeTiming timing;
  std::optional<std::string> last_event_id;
};

// One connection's reading side.
struct Connection {
  StreamTask& st;
  StreamQueue& queue;
  CancelSignal& close;
  bool session_changed = false;
};

std::string event_payload_text(std::string_view project_id, std::string_view event_json) {
  std::string out = "{\"projectId\":";
  json::write_string(out, project_id);
  out += ",\"event\":";
  out.append(event_json);
  out += '}';
  return out;
}

void log_attempt_failure(std::string_view project_id, std::string_view error) {
  log::line("[realtime] " + std::string(project_id) + ": " + std::string(error));
}

bool emit_status(StreamTask& st, std::string_view status) {
  return st.task->emit_if_live([&] { emit_realtime_status(*st.app, st.project_id, status); });
}

// Forwards what arrives until the transfer ends.
awaitable<void> read_stream(Connection& c) {
  EventStreamReader reader;
  std::vector<StreamItem> items;
  std::optional<std::string> id_to_commit;
  for (;;) {
    auto batch = c.queue.take();
    if (batch.status && *batch.status >= 200 && *batch.status <= 299) emit_status(c.st, kStatusConnected);
    for (auto& chunk : batch.chunks) {
      if (c.session_changed) break;
      items.clear();
      reader.feed(chunk, items);
      for (auto& item : items) {
        if (item.kind == StreamItem::Kind::id) {
          id_to_commit = std::move(item.text);
        } else if (item.kind == StreamItem::Kind::dropped) {
          log_attempt_failure(c.st.project_id, item.text);
        } else {
          // Events of an account that signed out go nowhere (its task is
          // being stopped).
          if (!c.st.account.current()) {
            c.session_changed = true;
            c.close.cancel();
            break;
          }
          if (id_to_commit) c.st.last_event_id = std::exchange(id_to_commit, std::nullopt);
          auto payload = event_payload_text(c.st.project_id, item.text);
          c.st.task->emit_if_live([&] {
            try {
              c.st.app->emit_json_text(kWorkshareEvent, std::move(payload));
            } catch (...) {
            }
          });
        }
      }
    }
    if (batch.ended) co_return;
    co_await c.queue.wait();
  }
}

awaitable<void> run_transfer(const api::HttpClient& http, api::HttpRequest req, StreamQueue& queue,
                             CancelSignal& close, api::HttpResult& result) {
  auto r = co_await (http.send(std::move(req)) || close.wait());
  if (r.index() == 0) result = std::move(std::get<0>(r));
  queue.finish();
}

// One connection after the token was taken: nothing on a clean end, else the
// attempt's error text.
awaitable<std::optional<std::string>> connect(StreamTask& st, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the transfer's callbacks, which may outlive this frame.
  auto queue = std::make_shared<StreamQueue>(ex);
  CancelSignal close(ex);
  api::HttpRequest req;
  req.url = st.api->url("/send-mode/projects/" + st.project_id + "/events");
  req.bearer = std::move(token);
  req.headers.emplace_back("Accept", "text/event-stream");
  if (st.last_event_id) req.headers.emplace_back("Last-Event-ID", *st.last_event_id);
  req.keepalive = api::HttpRequest::Keepalive{kStreamKeepaliveIdle, kStreamKeepaliveInterval};
  // Only the head and raw pieces cross from the transfer thread.
  req.on_head = [queue](long status, const api::Headers&) { queue->head(status); };
  req.accept_head = [](long status, const api::Headers&) { return status >= 200 && status <= 299; };
  req.on_chunk = [queue](std::string_view bytes) { return queue->push(bytes); };
  // The stream lasts as long as the project is open; its reader bounds
  // each line and what waits in the queue.
  req.max_body = api::kUncountedStream;
  req.event_stream = true;

  Connection c{st, *queue, close};
  api::HttpResult result;
  co_await (read_stream(c) && run_transfer(*st.api->http, std::move(req), *queue, close, result));
  if (c.session_changed) co_return std::nullopt;
  if (!result.got_head) co_return std::string(kConnectFailurePrefix) + result.error;
  const long status = result.response.status;
  if (status < 200 || status > 299) co_return "HTTP " + std::to_string(status);
  if (queue->overflow()) co_return std::string(kStreamFailurePrefix) + "events arrived faster than they were handled";
  if (!result.ok()) co_return std::string(kStreamFailurePrefix) + result.error;
  co_return std::nullopt;
}

// `connect` that never throws: a cancelled wait still lets the race end.
awaitable<std::optional<std::string>> connect_guarded(StreamTask& st, std::string token) {
  try {
    co_return co_await connect(st, std::move(token));
  } catch (const std::exception& e) {
    co_return std::string(kStreamFailurePrefix) + e.what();
  }
}

awaitable<void> sleep_guarded(const RealtimeTiming& timing, std::chrono::seconds d) {
  try {
    co_await timing.sleep(d);
  } catch (const std::exception&) {
  }
}

// The task body: runs until the task is stopped or replaced.
awaitable<void> run_realtime_stream(StreamTask st) {
  ReconnectBackoff backoff(st.timing.now);
  CancelSignal& cancel = st.task->cancel;
  while (!cancel.cancelled()) {
    emit_status(st, kStatusConnecting);
    backoff.attempt_started();
    // The token fetch is not raced with a stop: cutting a refresh short can
    // lose the rotated refresh token. A stop takes effect right after it.
    // Only the stream's own account's token is taken.
    std::optional<std::string> token;
    std::optional<std::string> error;
    try {
      token = co_await st.account.access_token();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (cancel.cancelled() || !st.account.current()) co_return;
    if (token) {
      auto r = co_await (connect_guarded(st, std::move(*token)) || cancel.wait());
      if (r.index() == 1 || cancel.cancelled()) co_return;
      error = std::move(std::get<0>(r));
    }
    if (error) log_attempt_failure(st.project_id, *error);
    const auto delay = backoff.next_sleep(!error);
    emit_status(st, kStatusReconnecting);
    co_await (sleep_guarded(st.timing, delay) || cancel.wait());
  }
}

}  // namespace

RealtimeTiming RealtimeTiming::real() {
  return {&std::chrono::steady_clock::now, [](std::chrono::seconds d) { return sleep_for(d); }};
}

void emit_realtime_status(App& app, std::string_view project_id, std::string_view status) {
  try {
    app.emit(kRealtimeStatusEvent, json::object{{"projectId", project_id}, {"status", status}});
  } catch (...) {
  }
}

RealtimeHub::RealtimeHub(asio::any_io_executor, RealtimeTiming timing)
    : tasks_(std::make_shared<Tasks>()), timing_(std::move(timing)) {}

awaitable<void> RealtimeHub::start(AppPtr app, AccountHandle account, std::shared_ptr<api::ApiClient> api,
                                   std::string project_id) {
  // The sessions of the app's sign-in service end the streams of the one before.
  std::call_once(follows_accounts_, [&] {
    account.on_new_generation([tasks = std::weak_ptr<Tasks>(tasks_)](std::uint64_t) {
      if (auto t = tasks.lock()) t->stop_all();
    });
  });
  auto task = std::make_shared<Task>(app->executor(), app, project_id);
  std::shared_ptr<Task> replaced;
  {
    std::lock_guard l(tasks_->m);
    auto& slot = tasks_->by_project[project_id];
    replaced = std::exchange(slot, task);
  }
  if (replaced) replaced->silence([] {});
  // A session that ended before the task was in the map: it never runs.
  if (!account.current()) {
    std::lock_guard l(tasks_->m);
    if (auto it = tasks_->by_project.find(project_id); it != tasks_->by_project.end() && it->second == task)
      tasks_->by_project.erase(it);
    co_return;
  }
  StreamTask st{app, std::move(account), std::move(api), std::move(project_id), task, timing_, std::nullopt};
  spawn(app->executor(), [st = std::move(st)]() mutable { return run_realtime_stream(std::move(st)); }, "[realtime]");
  co_return;
}

awaitable<void> RealtimeHub::stop(AppPtr, std::string project_id) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard l(tasks_->m);
    auto it = tasks_->by_project.find(project_id);
    if (it == tasks_->by_project.end()) co_return;
    task = std::move(it->second);
    tasks_->by_project.erase(it);
  }
  task->stop();
}

awaitable<std::size_t> RealtimeHub::followed() {
  std::lock_guard l(tasks_->m);
  co_return tasks_->by_project.size();
}

void register_realtime_commands(CommandTable& t) {
  t.async("workshare_realtime_start", [](Call& c) -> awaitable<json::value> {
    c.state<auth::AuthService>("auth");  // the stream's token comes from its account
    auto api = c.state<api::ApiClient>("api");
    auto hub = c.state<RealtimeHub>("hub");
    auto project_id = c.text("projectId");
    api::validate_project_id(project_id);
    co_await hub->start(c.app_ptr(), c.account(), std::move(api), std::move(project_id));
    co_return nullptr;
  });

  // Stopping is no account's work: the streams of an account that signed out
  // were stopped with its session.
  t.async("workshare_realtime_stop", Owner::neither, [](Call& c) -> awaitable<json::value> {
    auto hub = c.state<RealtimeHub>("hub");
    auto project_id = c.text("projectId");
    api::validate_project_id(project_id);
    co_await hub->stop(c.app_ptr(), std::move(project_id));
    co_return nullptr;
  });
}

}  // namespace vq::workshare
