/*
 * Plays the plug-in's side of the bridge protocol on one background thread. The constructor stores
 * the drawing and starts State::run, which reads bridge.json, connects, performs the handshake,
 * sends "auth" and then passes each JSON object it reads to handle, which replies on the same
 * thread. The test's thread sees progress through the flags, the failure text and the tool list,
 * which the mutex guards, and is woken by the condition variable. Destruction shuts the socket
 * down to unblock the read, then joins.
 */
#include "protocol_plugin.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "util/json.hpp"

namespace vq::protocol_peer {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// UTC, RFC 3339 with milliseconds and "Z", as the envelope's time stamps are.
std::string peer_timestamp() {
  auto now = std::chrono::system_clock::now();
  // The remainder keeps the part below one second: 1700000000123 ms gives 123.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The usual result has 24 characters. Seven ints of up to 11 characters, seven separators and
  // the terminator come to 85, so 96 holds whatever the format can print.
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return out;
}

std::string peer_envelope(std::string_view type, json::value payload) {
  return json::write(json::object{{"type", type}, {"payload", std::move(payload)}, {"timestamp", peer_timestamp()}});
}

// A missing key and a value that is not a string both give "", so callers need one check for
// either, as run does for the token.
std::string peer_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

struct ProtocolPlugin::State {
  PeerDrawing drawing;
  boost::asio::io_context io;
  std::optional<websocket::stream<tcp::socket>> ws;
  std::thread thread;
  mutable std::mutex m;
  std::condition_variable cv;
  // From here to asked, the fields are shared between the reading thread and the test's thread,
  // and are touched under m once the thread runs.
  bool authenticated = false;
  bool ended = false;
  bool connected = false;  // the socket is open and may be shut down
  bool stopping = false;
  std::string failure;
  std::vector<std::string> asked;

  void fail(std::string why) {
    std::lock_guard l(m);
    // The first reason wins. After "auth:error" the loop reads on, and the error from the closing
    // connection must not replace the bridge's own words.
    if (failure.empty()) failure = std::move(why);
    ended = true;
    cv.notify_all();
  }

  // A blocking write, so the temporary envelope outlives it. It is called from the reading thread
  // alone, which keeps two writes from overlapping on the stream.
  void send(std::string_view type, json::value payload) { ws->write(boost::asio::buffer(peer_envelope(type, std::move(payload)))); }

  json::object layer_listing() const {
    json::array items;
    for (const auto& l : drawing.layers) {
      json::object item{{"name", l.name}, {"visible", l.visible}, {"objectCount", l.object_count}};
      // The key is left out when the drawing does not say, so "unknown" stays distinct from false.
      if (l.frozen) item["frozen"] = *l.frozen;
      items.push_back(std::move(item));
    }
    // Counted before items is moved into the object, since the size of a moved-from array would
    // not be the number of layers.
    auto n = items.size();
    return json::object{{"items", std::move(items)}, {"count", n}};
  }

  // One message from the bridge.
  void handle(const json::object& msg) {
    const std::string type = peer_text(msg, "type");
    const auto* p = msg.if_contains("payload");
    const json::object payload = p && p->is_object() ? p->get_object() : json::object{};
    if (type == "auth:required") {
      return;  // answered right after connecting
    }
    if (type == "auth:success") {
      // Sent before the flag is set, so a test released by wait_authenticated knows the drawing's
      // status has already been written.
      send("cad:status", json::object{{"status", "idle"},
                                      {"documentName", drawing.name},
                                      {"documentPath", drawing.path},
                                      {"contextComplete", true}});
      std::lock_guard l(m);
      authenticated = true;
      cv.notify_all();
      return;
    }
    if (type == "auth:error") return fail("auth:error " + json::write(payload));
    if (type == "ping") return send("pong", nullptr);
    if (type == "cad:request-data") {
      return send("cad:data", json::object{{"requestId", peer_text(payload, "requestId")}, {"data", json::object{}}});
    }
    if (type == "cad:execute-tool") {
      const std::string tool = peer_text(payload, "toolName");
      const std::string id = peer_text(payload, "requestId");
      {
        // Recorded before the answer goes out: whoever has seen the result also finds the name in
        // tools_asked. The lock ends before the network write.
        std::lock_guard l(m);
        asked.push_back(tool);
      }
      json::object result{{"requestId", id}, {"toolName", tool}};
      if (tool == "query-layers") {
        result["success"] = true;
        result["result"] = layer_listing();
      } else {
        result["success"] = false;
        result["error"] = "unsupported tool: " + tool;
      }
      result["executionTimeMs"] = 1;
      return send("cad:tool-result", std::move(result));
    }
  }

  void run(const std::filesystem::path& studio_dir) {
    try {
      std::ifstream in(studio_dir / "bridge.json");
      std::stringstream text;
      text << in.rdbuf();
      auto bridge = json::try_parse(text.str());
      if (!bridge || !bridge->is_object()) return fail("bridge.json is not readable");
      const auto& b = bridge->get_object();
      const std::string token = peer_text(b, "sessionToken");
      const auto* ports = b.if_contains("ports");
      const auto* port = ports && ports->is_object() ? ports->get_object().if_contains("autocad") : nullptr;
      if (token.empty() || !port || !port->is_number()) return fail("bridge.json names no autocad port or token");
      const auto port_number = static_cast<unsigned short>(port->to_number<int>());

      ws.emplace(io);
      tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port_number);
      beast::get_lowest_layer(*ws).connect(at);
      {
        // Decides the race with the destructor. If stopping is already set, nobody will shut this
        // socket down, so the thread must leave before its first blocking read; otherwise
        // connected tells the destructor that ws exists and can be shut down.
        std::lock_guard l(m);
        if (stopping) return;
        connected = true;
      }
      // The decorator holds token by reference, which is valid because token lives in run until
      // after the handshake.
      ws->set_option(websocket::stream_base::decorator(
          [&token](websocket::request_type& req) { req.set("x-velqor-session", token); }));
      ws->handshake("127.0.0.1:" + std::to_string(port_number), "/");
      ws->text(true);
      send("auth", json::object{{"token", token}});
      // Has no exit of its own: a close, a shutdown or a read error throws, and the catch below
      // records it through fail.
      for (;;) {
        beast::flat_buffer buffer;
        ws->read(buffer);
        auto msg = json::try_parse(beast::buffers_to_string(buffer.data()));
        if (msg && msg->is_object()) handle(msg->get_object());
      }
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }
};

ProtocolPlugin::ProtocolPlugin(const std::filesystem::path& studio_dir, PeerDrawing drawing)
    : s_(std::make_unique<State>()) {
  // Must precede the thread, which reads drawing without the lock. The folder path is captured by
  // copy because the caller's reference may be gone while run still uses it.
  s_->drawing = std::move(drawing);
  s_->thread = std::thread([this, studio_dir] { s_->run(studio_dir); });
}

ProtocolPlugin::~ProtocolPlugin() {
  {
    // Ends a blocked read; the reading thread owns the socket otherwise.
    std::lock_guard l(s_->m);
    s_->stopping = true;
    if (s_->connected) ::shutdown(beast::get_lowest_layer(*s_->ws).native_handle(), SHUT_RDWR);
  }
  // Joined after the lock is released, since the reading thread takes m in fail and would
  // otherwise never finish.
  if (s_->thread.joinable()) s_->thread.join();
}

bool ProtocolPlugin::wait_authenticated(int seconds) {
  std::unique_lock l(s_->m);
  // Ends on success or on failure, whichever comes first, so a refused connection does not use up
  // the whole wait. The second test tells the two apart.
  return s_->cv.wait_for(l, std::chrono::seconds(seconds), [&] { return s_->authenticated || s_->ended; }) &&
         s_->authenticated;
}

std::vector<std::string> ProtocolPlugin::tools_asked() const {
  std::lock_guard l(s_->m);
  return s_->asked;
}

std::string ProtocolPlugin::failure() const {
  std::lock_guard l(s_->m);
  return s_->failure;
}

}  // namespace vq::protocol_peer
