// The simulated plug-in's carriers over real sockets: a Beast WebSocket
// client and a local-socket client with the little-endian length framing.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "cad/message.hpp"
#include "cad/ws_handshake.hpp"
#include "platform/local_socket.hpp"
#include "support/sim_cad_plugin.hpp"
#include "util/fs.hpp"

namespace vq::test {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Each WebSocket message is one text, so no framing is needed here; send_raw is not overridden and
// falls back to send.
class WsLink : public SimCadLink {
 public:
  explicit WsLink(websocket::stream<asio::ip::tcp::socket> ws) : ws_(std::move(ws)) {}
  awaitable<std::optional<std::string>> recv() override {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    co_await ws_.async_read(buf, asio::redirect_error(use_awaitable, ec));
    // A close and a network error look the same to the caller: no more texts.
    if (ec) co_return std::nullopt;
    co_return beast::buffers_to_string(buf.data());
  }
  // text is taken by value so it lives in the coroutine frame until the write ends; asio::buffer
  // does not own it.
  awaitable<bool> send(std::string text) override {
    boost::system::error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }
  // Drops the TCP connection without a WebSocket close handshake. A recv still waiting then ends
  // with an error and returns nothing. Errors go to ec, so a second close does not throw.
  void close() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  websocket::stream<asio::ip::tcp::socket> ws_;
};

// A stream socket has no message borders, so buf_ keeps bytes between calls to recv: part of a
// frame, or the frames that came after the one returned.
class PipeLink : public SimCadLink {
 public:
  explicit PipeLink(asio::local::stream_protocol::socket s) : s_(std::move(s)) {}
  awaitable<std::optional<std::string>> recv() override {
    std::vector<char> chunk(65536);
    for (;;) {
      // Look in buf_ before reading: one read can bring several frames, and waiting for more bytes
      // would hold back a text already here.
      if (buf_.size() >= 4) {
        std::uint32_t n = 0;
        // Highest byte first from the end of the prefix: bytes 05 01 00 00 give 0, 0, 1, then 1 *
        // 256 + 5 = 261.
        for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(buf_[i]);
        if (buf_.size() >= n + 4u) {
          auto text = buf_.substr(4, n);
          buf_.erase(0, n + 4u);
          co_return text;
        }
      }
      boost::system::error_code ec;
      auto n = co_await s_.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
      // A frame cut off by the end of the stream is not returned.
      if (ec || n == 0) co_return std::nullopt;
      buf_.append(chunk.data(), n);
    }
  }
  awaitable<bool> send(std::string text) override {
    auto frame = sim_pipe_frame(text);
    co_return co_await send_raw(std::move(frame));
  }
  awaitable<bool> send_raw(std::string bytes) override {
    boost::system::error_code ec;
    co_await asio::async_write(s_, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }
  void close() override {
    boost::system::error_code ec;
    s_.shutdown(asio::local::stream_protocol::socket::shutdown_both, ec);
    s_.close(ec);
  }

 private:
  asio::local::stream_protocol::socket s_;
  std::string buf_;
};

// Runs on the caller's thread, ahead of attach, so a missing file throws out of connect_ws or
// connect_pipe.
json::object read_bridge_json(const std::filesystem::path& studio_dir) {
  auto text = fs::read_file(studio_dir / "bridge.json");
  if (!text) throw std::runtime_error("bridge.json is missing");
  return json::parse(*text).as_object();
}

}  // namespace

std::string sim_pipe_frame(std::string_view text, std::optional<std::uint32_t> announced) {
  // The text is sent whole whatever is announced: "abc" announced as 10 gives 0A 00 00 00 and then
  // three bytes, leaving the reader waiting for seven more.
  std::uint32_t n = announced.value_or(static_cast<std::uint32_t>(text.size()));
  std::string frame;
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  frame += text;
  return frame;
}

awaitable<std::unique_ptr<SimCadLink>> open_sim_ws_link(std::uint16_t port, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<asio::ip::tcp::socket> ws(ex);
  boost::system::error_code ec;
  co_await beast::get_lowest_layer(ws).async_connect({asio::ip::address_v4::loopback(), port},
                                                     asio::redirect_error(use_awaitable, ec));
  if (ec) co_return nullptr;
  beast::get_lowest_layer(ws).set_option(asio::ip::tcp::no_delay(true), ec);
  // The decorator runs during async_handshake, so it holds its own copy of the token.
  ws.set_option(websocket::stream_base::decorator(
      [token](websocket::request_type& req) { req.set(std::string(cad::kCadWsSessionHeader), token); }));
  // Zero lifts Beast's limit on incoming message size, so a large message from the bridge does not
  // end the connection.
  ws.read_message_max(0);
  auto host = "127.0.0.1:" + std::to_string(port);
  co_await ws.async_handshake(host, "/", asio::redirect_error(use_awaitable, ec));
  if (ec) co_return nullptr;
  co_return std::make_unique<WsLink>(std::move(ws));
}

awaitable<std::unique_ptr<SimCadLink>> open_sim_pipe_link(std::filesystem::path socket_path) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket s(ex);
  boost::system::error_code ec;
  asio::local::stream_protocol::endpoint ep(socket_path.string());
  co_await s.async_connect(ep, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return nullptr;
  co_return std::make_unique<PipeLink>(std::move(s));
}

std::filesystem::path sim_pipe_path(const std::filesystem::path& studio_dir, cad::CadPlatform p) {
  auto status = read_bridge_json(studio_dir);
  auto& entry = status.at("status").as_object().at(cad::cad_platform_name(p)).as_object();
  auto dir = platform::local_socket_dir();
  if (!dir) throw std::runtime_error("no local socket folder");
  return *dir / std::string(entry.at("pipeName").as_string());
}

std::unique_ptr<SimCadPlugin> SimCadPlugin::connect_ws(const std::filesystem::path& studio_dir, cad::CadPlatform p,
                                                       Options o) {
  auto status = read_bridge_json(studio_dir);
  auto port = static_cast<std::uint16_t>(status.at("ports").as_object().at(cad::cad_platform_name(p)).to_number<int>());
  auto token = std::string(status.at("sessionToken").as_string());
  // The upgrade header and the later "auth" message can carry different tokens, so a test can get
  // one right and the other wrong.
  auto header_token = o.header_token.value_or(token);
  return attach([port, header_token]() { return open_sim_ws_link(port, header_token); }, token, std::move(o));
}

std::unique_ptr<SimCadPlugin> SimCadPlugin::connect_pipe(const std::filesystem::path& studio_dir, cad::CadPlatform p,
                                                         Options o) {
  auto token = std::string(read_bridge_json(studio_dir).at("sessionToken").as_string());
  auto path = sim_pipe_path(studio_dir, p);
  return attach([path]() { return open_sim_pipe_link(path); }, token, std::move(o));
}

}  // namespace vq::test
