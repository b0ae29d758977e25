/*
 * Plays the plug-in's side of the bridge protocol on a thread of its own. run() opens the link,
 * then reads texts one by one, logs them and hands them to handle(), which answers auth, pings and
 * cancels in place and starts a coroutine for each tool or data request. Calls from the test go
 * two ways: script setters and log readers share state under m_, while anything that writes to the
 * link is passed to the plug-in's thread through post(). The link, held_, on_cancel_ and sending_
 * belong to that thread and take no lock.
 */
#include "support/sim_cad_plugin.hpp"

#include <future>
#include <utility>

#include "cad/message.hpp"
#include "runtime/async.hpp"
#include "support/cad_memory_link.hpp"

namespace vq::test {

namespace {

class MemoryLink : public SimCadLink {
 public:
  explicit MemoryLink(CadMemoryLink l) : l_(std::move(l)) {}
  awaitable<std::optional<std::string>> recv() override { co_return co_await l_.from_bridge.pop(); }
  awaitable<bool> send(std::string text) override { co_return co_await l_.to_bridge.push(std::move(text)); }
  void close() override {
    l_.to_bridge.reset();
    l_.from_bridge.close();
  }

 private:
  CadMemoryLink l_;
};

// Starts from the request's id, or null when it has none, then lays extra over it.
json::object with_request(const json::object& payload, json::object extra) {
  json::object o;
  o["requestId"] = payload.contains("requestId") ? payload.at("requestId") : json::value(nullptr);
  for (auto& kv : extra) o[kv.key()] = kv.value();
  return o;
}

// The plug-in's "error" message for a request it could not serve.
std::string failure_text(const json::object& payload, const char* kind, const std::string& message) {
  json::object d;
  d["requestId"] = payload.contains("requestId") ? payload.at("requestId") : json::value(nullptr);
  d["requestType"] = kind;
  json::object p;
  p["message"] = message;
  p["details"] = std::move(d);
  return cad::serialize_cad_message(cad::make_cad_message("error", std::move(p)));
}

}  // namespace

SimCadPlugin::SimCadPlugin(std::string token, Options o) : token_(std::move(token)), opts_(std::move(o)) {
  // Without the work guard io_.run() could return at once, as nothing has been posted yet. The
  // thread starts in the body, when all members it uses exist.
  work_.emplace(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });
}

SimCadPlugin::~SimCadPlugin() {
  // Cancel the reader first so no wait stays registered with the bridge's
  // queues, then close the carrier and stop the thread.
  asio::post(io_, [this] { stop_.emit(asio::cancellation_type::terminal); });
  {
    std::unique_lock l(m_);
    cv_.wait_for(l, 5s, [&] { return run_done_; });
  }
  // Waiting on this lets the handler finish with closed, a local, and has the link closed before
  // the loop stops.
  std::promise<void> closed;
  asio::post(io_, [&] {
    if (link_) link_->close();
    closed.set_value();
  });
  closed.get_future().wait();
  work_.reset();
  io_.stop();
  thread_.join();
}

std::unique_ptr<SimCadPlugin> SimCadPlugin::connect_memory(AppPtr app, cad::CadBridgePtr bridge, cad::CadPlatform p,
                                                           Options o) {
  auto token = bridge->session_token;
  return attach(
      [app, bridge, p]() -> awaitable<std::unique_ptr<SimCadLink>> {
        co_return std::make_unique<MemoryLink>(open_cad_memory_link(app, bridge, p));
      },
      token, std::move(o));
}

// Returns without waiting for the link to open; a caller that needs the connection has to wait,
// for example with wait_authenticated().
std::unique_ptr<SimCadPlugin> SimCadPlugin::attach(std::function<awaitable<std::unique_ptr<SimCadLink>>()> open,
                                                   std::string token, Options o) {
  std::unique_ptr<SimCadPlugin> p(new SimCadPlugin(std::move(token), std::move(o)));
  p->start(std::move(open));
  return p;
}

void SimCadPlugin::start(std::function<awaitable<std::unique_ptr<SimCadLink>>()> open) {
  // This handler runs however run() ends: link not opened, connection closed, cancelled or an
  // exception, which is dropped. wait_closed() therefore also succeeds after a failed connect.
  asio::co_spawn(io_, run(std::move(open)), asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) {
                   std::lock_guard l(m_);
                   run_done_ = true;
                   closed_ = true;
                   cv_.notify_all();
                 }));
}

awaitable<void> SimCadPlugin::run(std::function<awaitable<std::unique_ptr<SimCadLink>>()> open) {
  link_ = co_await open();
  if (!link_) co_return;
  link_opened_ = true;
  for (;;) {
    auto text = co_await link_->recv();
    if (!text) break;
    auto v = json::try_parse(*text);
    // Text that is not a JSON object is logged as an empty object, so log_ and raw_ keep matching
    // indexes.
    json::object msg = (v && v->is_object()) ? v->as_object() : json::object{};
    if (opts_.keep_tool_calls || json::get_string(msg, "type").value_or("") != "cad:execute-tool") {
      {
        std::lock_guard l(m_);
        raw_.push_back(*text);
        log_.push_back(msg);
      }
      cv_.notify_all();
    }
    // Awaited, so a reply to auth or a ping goes out before the next text is read. The message is
    // already logged, so a test can see it before the reply is sent.
    co_await handle(std::move(msg));
  }
  link_->close();
}

awaitable<void> SimCadPlugin::handle(json::object msg) {
  auto type = json::get_string(msg, "type").value_or("");
  json::object payload;
  if (auto* p = json::find(msg, "payload"); p && p->is_object()) payload = p->as_object();
  if (type == "auth:required" && opts_.auto_auth) {
    json::object auth;
    auth["token"] = opts_.token.value_or(token_);
    auto text = cad::serialize_cad_message(cad::make_cad_message("auth", std::move(auth)));
    co_await send_async(std::move(text));
  } else if (type == "ping") {
    bool answer;
    {
      // set_answer_pings() may run on the test's thread. The lock ends before the co_await, since
      // a coroutine must not suspend while holding it.
      std::lock_guard l(m_);
      answer = opts_.answer_pings;
    }
    auto pong = cad::serialize_cad_message(cad::make_cad_message("pong", json::object()));
    if (answer) co_await send_async(std::move(pong));
  } else if (type == "cad:cancel-tool") {
    if (auto id = json::get_string(payload, "requestId"))
      if (auto it = on_cancel_.find(std::string(*id)); it != on_cancel_.end()) {
        auto text = std::move(it->second);
        // Erased before the send, so a second cancel of the same call finds nothing and sends
        // nothing.
        on_cancel_.erase(it);
        co_await send_async(std::move(text));
      }
  } else if (type == "cad:execute-tool") {
    // Runs apart from the reader, so a tool with a long delay does not hold up pings, cancels or
    // other calls.
    asio::co_spawn(io_, serve_tool(std::move(payload)), asio::detached);
  } else if (type == "cad:request-data") {
    asio::co_spawn(io_, serve_data(std::move(payload)), asio::detached);
  }
}

awaitable<void> SimCadPlugin::serve_tool(json::object payload) {
  auto tool = std::string(json::get_string(payload, "toolName").value_or(""));
  CadToolScript s;
  std::function<CadToolScript(const json::object&)> handler;
  {
    // The handler is copied here and called after the lock is gone, so it may itself call script
    // setters, which take m_.
    std::lock_guard l(m_);
    if (auto h = handlers_.find(tool); h != handlers_.end()) {
      handler = h->second;
    } else if (auto it = tools_.find(tool); it != tools_.end() && !it->second.empty()) {
      // The last script stays: with A, B scripted, the calls get A, B, B, and so on. With no
      // script s keeps its defaults and reports success at once.
      s = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
    }
  }
  const auto* sent_parameters = payload.if_contains("parameters");
  const json::object parameters =
      sent_parameters && sent_parameters->is_object() ? sent_parameters->get_object() : json::object{};
  if (handler) s = handler(parameters);
  using K = CadToolScript::Kind;
  // The result is computed before the start report and the delay. It replaces s.result whole; with
  // other kinds compute is ignored.
  if (s.compute && (s.kind == K::computed || s.kind == K::start_then_answer)) s.result = s.compute(parameters);
  if (s.kind == K::never) co_return;
  if (s.kind == K::disconnect) {
    if (link_) link_->close();
    co_return;
  }
  json::object named;
  named["toolName"] = tool;
  if (s.kind == K::start_then_answer || s.kind == K::start_then_hold) {
    auto started = cad::serialize_cad_message(cad::make_cad_message("cad:tool-started", with_request(payload, named)));
    co_await send_async(std::move(started));
    if (s.status_after_start)
      co_await send_async(cad::serialize_cad_message(cad::make_cad_message("cad:status", s.status_after_start(payload))));
  }
  // Depends on s.delay alone, not on the kind, so a held or cancel-bound result is also stored
  // only after it.
  if (s.delay.count() > 0) co_await sleep_for(s.delay);
  if (s.kind == K::error) {
    co_await send_async(failure_text(payload, "tool", s.error_message));
    co_return;
  }
  json::object result = with_request(payload, named);
  // Set after requestId and toolName, so a script can replace those too.
  for (auto& kv : s.result) result[kv.key()] = kv.value();
  // One byte more than 50 * 1024 * 1024 = 52,428,800, so the padding alone passes 50 MiB.
  if (s.kind == K::oversized) result["padding"] = std::string(52428801, 'x');
  auto text = cad::serialize_cad_message(cad::make_cad_message("cad:tool-result", std::move(result)));
  if (s.kind == K::start_then_hold) {
    held_.push_back(std::move(text));
    co_return;
  }
  if (s.kind == K::answer_on_cancel) {
    on_cancel_[std::string(json::get_string(payload, "requestId").value_or(""))] = std::move(text);
    co_return;
  }
  co_await send_async(std::move(text));
}

awaitable<void> SimCadPlugin::serve_data(json::object payload) {
  CadDataScript s;
  {
    std::lock_guard l(m_);
    auto scope = json::get_string(payload, "scope");
    // A request without a scope, or with one that has no script, gets data_.
    auto it = scope ? data_by_scope_.find(std::string(*scope)) : data_by_scope_.end();
    s = it != data_by_scope_.end() ? it->second : data_;
  }
  using K = CadDataScript::Kind;
  if (s.kind == K::never) co_return;
  if (s.kind == K::error) {
    co_await send_async(failure_text(payload, "data", s.error_message));
    co_return;
  }
  json::object data;
  data["data"] = s.data;
  auto text = cad::serialize_cad_message(cad::make_cad_message("cad:data", with_request(payload, data)));
  co_await send_async(std::move(text));
}

awaitable<void> SimCadPlugin::send_async(std::string text) {
  if (!link_) co_return;
  // One write at a time on the carrier.
  while (sending_) co_await sleep_for(1ms);
  // No suspension lies between the check and this line, and one thread runs io_, so a plain bool
  // is enough to keep writers apart.
  sending_ = true;
  co_await link_->send(std::move(text));
  sending_ = false;
}

// Runs f on the plug-in's thread and blocks the caller until it ends, 10 seconds at most. Not for
// use on that thread itself, for example from a tool handler: it would wait for work it keeps from
// running.
void SimCadPlugin::post(std::function<awaitable<void>()> f) {
  std::promise<void> done;
  asio::co_spawn(io_, [f = std::move(f), &done]() -> awaitable<void> {
    try {
      co_await f();
    } catch (...) {
    }
    done.set_value();
  }, asio::detached);
  done.get_future().wait_for(10s);
}

void SimCadPlugin::script_tool(const std::string& tool, CadToolScript s) {
  std::lock_guard l(m_);
  tools_[tool] = {std::move(s)};
}

void SimCadPlugin::script_tool_calls(const std::string& tool, std::vector<CadToolScript> in_order) {
  std::lock_guard l(m_);
  tools_[tool] = std::move(in_order);
}

void SimCadPlugin::handle_tool(const std::string& tool,
                               std::function<CadToolScript(const json::object& parameters)> handler) {
  std::lock_guard l(m_);
  handlers_[tool] = std::move(handler);
}

void SimCadPlugin::script_data(CadDataScript s) {
  std::lock_guard l(m_);
  data_ = std::move(s);
}

void SimCadPlugin::script_data(const std::string& scope, CadDataScript s) {
  std::lock_guard l(m_);
  data_by_scope_[scope] = std::move(s);
}

void SimCadPlugin::set_answer_pings(bool on) {
  std::lock_guard l(m_);
  opts_.answer_pings = on;
}

void SimCadPlugin::release_held() {
  post([this]() -> awaitable<void> {
    // Taken out first: the sends suspend, and a call held meanwhile goes to the next release
    // instead of changing the vector under the loop.
    auto held = std::exchange(held_, {});
    for (auto& text : held) co_await send_async(std::move(text));
  });
}

void SimCadPlugin::send(const std::string& type, json::value payload) {
  send_text(cad::serialize_cad_message(cad::make_cad_message(type, std::move(payload))));
}

void SimCadPlugin::send_text(const std::string& text) {
  post([this, text]() -> awaitable<void> { co_await send_async(text); });
}

void SimCadPlugin::send_raw(const std::string& bytes) {
  post([this, bytes]() -> awaitable<void> {
    if (link_) co_await link_->send_raw(bytes);
  });
}

void SimCadPlugin::close() {
  post([this]() -> awaitable<void> {
    if (link_) link_->close();
    co_return;
  });
}

std::optional<std::string> SimCadPlugin::wait_authenticated(std::chrono::milliseconds timeout) {
  auto m = wait_message("auth:success", 1, timeout);
  if (!m) return std::nullopt;
  auto& p = m->at("payload").as_object();
  return std::string(p.at("sessionId").as_string());
}

// Counts from the start of the log, so messages that came before the call count as well: n = 2
// returns at once when two are there. n = 0 matches nothing and runs to the timeout.
std::optional<json::object> SimCadPlugin::wait_message(const std::string& type, std::size_t n,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  std::optional<json::object> found;
  cv_.wait_for(l, timeout, [&] {
    std::size_t count = 0;
    for (auto& m : log_)
      if (json::get_string(m, "type").value_or("") == type && ++count == n) {
        found = m;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<json::object> SimCadPlugin::messages(const std::string& type) const {
  std::lock_guard l(m_);
  std::vector<json::object> out;
  for (auto& m : log_)
    if (json::get_string(m, "type").value_or("") == type) out.push_back(m);
  return out;
}

std::vector<json::object> SimCadPlugin::all_messages() const {
  std::lock_guard l(m_);
  return log_;
}

std::vector<std::string> SimCadPlugin::raw_texts() const {
  std::lock_guard l(m_);
  return raw_;
}

// True as soon as run() has ended, also when that was before the call; false on timeout.
bool SimCadPlugin::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] { return closed_; });
}

bool SimCadPlugin::closed() const {
  std::lock_guard l(m_);
  return closed_;
}

}  // namespace vq::test
