#pragma once
// A simulated CAD plug-in: connects to the bridge (in memory, over the
// loopback WebSocket or over the local socket), authenticates, answers pings,
// and serves tool executions and data requests as each test scripts them.
// It runs on its own thread; every method may be called from the test thread.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "cad/bridge.hpp"
#include "util/json.hpp"

namespace vq::test {

using namespace std::chrono_literals;

struct CadToolScript {
  enum class Kind {
    answer,             // "cad:tool-result" at once
    delay,              // the result after `delay`
    start_then_answer,  // "cad:tool-started" at once, the result after `delay`
    never,              // nothing at all
    error,              // an "error" message for the request after `delay`
    disconnect,         // drops the connection
    oversized,          // a result message over the transports' 50 MiB limit
    computed,           // the result `compute` made of the call's parameters, after `delay`
    start_then_hold,    // "cad:tool-started" at once, the result once the test calls release_held()
    answer_on_cancel,   // the result once the bridge sends the call's "cad:cancel-tool", never before
  };
  Kind kind = Kind::answer;
  std::chrono::milliseconds delay{0};
  // Members of the result besides requestId and toolName.
  json::object result = json::object{{"success", true}};
  std::string error_message = "tool failed";
  // Makes the result's members from the call's parameters as the call arrives,
  // before anything is sent (so it may write the files the call names, as a
  // real plug-in does). Used by `computed`, and by `start_then_answer` when set:
  // with a long delay that is a plug-in that did the work and never reported.
  std::function<json::object(const json::object& parameters)> compute;
  // When set, a "cad:status" made of the call (requestId, toolName,
  // parameters) follows the start report: once the bridge has taken that
  // status in, it has taken the start in too.
  std::function<json::object(const json::object& call)> status_after_start;

  static CadToolScript of(Kind k, std::chrono::milliseconds d = std::chrono::milliseconds(0)) {
    CadToolScript s;
    s.kind = k;
    s.delay = d;
    return s;
  }
  static CadToolScript computed_by(std::function<json::object(const json::object& parameters)> f,
                                   std::chrono::milliseconds d = std::chrono::milliseconds(0)) {
    auto s = of(Kind::computed, d);
    s.compute = std::move(f);
    return s;
  }
  CadToolScript with_compute(std::function<json::object(const json::object& parameters)> f) const {
    auto s = *this;
    s.compute = std::move(f);
    return s;
  }
  CadToolScript with_result(json::object r) const {
    auto s = *this;
    s.result = std::move(r);
    return s;
  }
  CadToolScript with_error(std::string m) const {
    auto s = *this;
    s.error_message = std::move(m);
    return s;
  }
};

// A script that answers at once with this result.
inline CadToolScript answer(json::object result) {
  return CadToolScript::of(CadToolScript::Kind::answer).with_result(std::move(result));
}

// A listing as plug-ins answer "query-layers" and "query-buckets": the rows
// as "items" with their "count", under "result".
inline json::object listing_result(json::array items) {
  auto n = items.size();
  return json::object{{"success", true}, {"result", json::object{{"items", std::move(items)}, {"count", n}}}};
}

struct CadDataScript {
  enum class Kind { answer, never, error };
  Kind kind = Kind::answer;
  json::value data = json::object{};
  std::string error_message = "data failed";

  static CadDataScript answer(json::value d) {
    CadDataScript s;
    s.data = std::move(d);
    return s;
  }
  static CadDataScript failing(std::string m) {
    CadDataScript s;
    s.kind = Kind::error;
    s.error_message = std::move(m);
    return s;
  }
  static CadDataScript silent() {
    CadDataScript s;
    s.kind = Kind::never;
    return s;
  }
};

// The carrier a simulated plug-in talks over.
class SimCadLink {
 public:
  virtual ~SimCadLink() = default;
  // The next text from the bridge; nothing once the connection has ended.
  virtual awaitable<std::optional<std::string>> recv() = 0;
  virtual awaitable<bool> send(std::string text) = 0;
  // Bytes written as they are (the local socket's framing tests).
  virtual awaitable<bool> send_raw(std::string bytes) { co_return co_await send(std::move(bytes)); }
  virtual void close() = 0;
};

struct SimCadOptions {
  bool auto_auth = true;
  bool answer_pings = true;
  std::optional<std::string> token;  // the token sent in "auth" (default: the bridge's)
  // The x-velqor-session value of the WebSocket upgrade (default: the bridge's token).
  std::optional<std::string> header_token;
  // Off for long benchmark runs: tool calls are answered but not kept among
  // the messages (everything else still is).
  bool keep_tool_calls = true;

  static SimCadOptions manual_auth() {
    SimCadOptions o;
    o.auto_auth = false;
    return o;
  }
  static SimCadOptions ignoring_pings() {
    SimCadOptions o;
    o.answer_pings = false;
    return o;
  }
};

// Carriers over real sockets (nothing when the connection or upgrade fails).
awaitable<std::unique_ptr<SimCadLink>> open_sim_ws_link(std::uint16_t port, std::string token);
awaitable<std::unique_ptr<SimCadLink>> open_sim_pipe_link(std::filesystem::path socket_path);
// The socket of a platform as bridge.json and the socket folder name it.
std::filesystem::path sim_pipe_path(const std::filesystem::path& studio_dir, cad::CadPlatform p);
// One local-socket frame; `announced` replaces the true length in the prefix.
std::string sim_pipe_frame(std::string_view text, std::optional<std::uint32_t> announced = std::nullopt);

class SimCadPlugin {
 public:
  using Options = SimCadOptions;

  // In memory: the session runs on the bridge's executor without any socket.
  static std::unique_ptr<SimCadPlugin> connect_memory(AppPtr app, cad::CadBridgePtr bridge, cad::CadPlatform p,
                                                      Options o = {});
  // Over an already opened carrier (the transports' tests).
  static std::unique_ptr<SimCadPlugin> attach(std::function<awaitable<std::unique_ptr<SimCadLink>>()> open,
                                              std::string token, Options o = {});
  // Reads bridge.json in the studio folder and connects over the loopback WebSocket.
  static std::unique_ptr<SimCadPlugin> connect_ws(const std::filesystem::path& studio_dir, cad::CadPlatform p,
                                                  Options o = {});
  // Reads bridge.json for the token and connects over the platform's local socket.
  static std::unique_ptr<SimCadPlugin> connect_pipe(const std::filesystem::path& studio_dir, cad::CadPlatform p,
                                                    Options o = {});

  ~SimCadPlugin();

  void script_tool(const std::string& tool, CadToolScript s);
  // One script per call, in order; the last one answers every later call.
  void script_tool_calls(const std::string& tool, std::vector<CadToolScript> in_order);
  // Decides every later call of the tool from its payload (toolName,
  // parameters, ...); runs on the plug-in's thread and wins over scripts.
  void handle_tool(const std::string& tool, std::function<CadToolScript(const json::object& parameters)> handler);
  void script_data(CadDataScript s);
  // The answer to data requests of one scope ("currentView", "selection",
  // "all"); other scopes get the script above.
  void script_data(const std::string& scope, CadDataScript s);
  void set_answer_pings(bool on);
  // Sends the results of every call held by a start_then_hold script.
  void release_held();

  void send(const std::string& type, json::value payload);
  void send_text(const std::string& text);
  void send_raw(const std::string& bytes);
  void close();

  // Waits for "auth:success"; the client id the bridge gave, or nothing.
  // The default times of these waits only end a hang.
  std::optional<std::string> wait_authenticated(std::chrono::milliseconds timeout = 60s);
  // Waits until at least n messages of the type have arrived; the n-th.
  std::optional<json::object> wait_message(const std::string& type, std::size_t n = 1,
                                           std::chrono::milliseconds timeout = 60s);
  std::vector<json::object> messages(const std::string& type) const;
  std::vector<json::object> all_messages() const;
  // Every text as received (wire form).
  std::vector<std::string> raw_texts() const;
  bool wait_closed(std::chrono::milliseconds timeout = 60s);
  bool closed() const;
  bool connected_ok() const { return link_opened_; }

 private:
  SimCadPlugin(std::string token, Options o);
  void start(std::function<awaitable<std::unique_ptr<SimCadLink>>()> open);
  awaitable<void> run(std::function<awaitable<std::unique_ptr<SimCadLink>>()> open);
  awaitable<void> handle(json::object msg);
  awaitable<void> serve_tool(json::object payload);
  awaitable<void> serve_data(json::object payload);
  awaitable<void> send_async(std::string text);
  void post(std::function<awaitable<void>()> f);

  std::string token_;
  Options opts_;
  asio::io_context io_{1};  // run by one thread
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::unique_ptr<SimCadLink> link_;
  bool link_opened_ = false;
  bool sending_ = false;
  asio::cancellation_signal stop_;
  bool run_done_ = false;  // under m_

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<json::object> log_;
  std::vector<std::string> raw_;
  bool closed_ = false;
  std::map<std::string, std::vector<CadToolScript>> tools_;  // front answers the next call
  std::map<std::string, std::function<CadToolScript(const json::object&)>> handlers_;
  std::vector<std::string> held_;  // results of held calls, as sent; on the plug-in's thread
  std::map<std::string, std::string> on_cancel_;  // request id -> its result; on the plug-in's thread
  CadDataScript data_;
  std::map<std::string, CadDataScript> data_by_scope_;
};

}  // namespace vq::test
