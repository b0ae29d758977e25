#include "cad/ws_server.hpp"

#include <fcntl.h>

#include <array>

#include "cad/connection_link.hpp"
#include "cad/connection_permits.hpp"
#include "cad/ws_handshake.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::cad {

using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxRequestHead = 16384;

enum Opcode : std::uint8_t { kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

// One connection: the socket, the lock that keeps whole frames from
// interleaving (the reader answers pings while the writer sends), and bytes
// read but not yet consumed.
struct WsConn {
  explicit WsConn(tcp::socket s) : sock(std::move(s)), write_lock(sock.get_executor()) {}
  tcp::socket sock;
  AsyncMutex write_lock;
  std::string pending;
};
using WsConnPtr = std::shared_ptr<WsConn>;

enum class UpgradeKind { ok, early_eof, failed };
struct UpgradeResult {
  UpgradeKind kind;
  std::string description;
};

awaitable<bool> write_all(WsConn& c, std::string_view bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(c.sock, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

awaitable<UpgradeResult> perform_upgrade(WsConn& c, const std::string& token) {
  std::array<char, kCadWsReadChunk> chunk;
  std::string buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await c.sock.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    // The peer gave up before its request was whole: not worth a log line.
    if (ec == asio::error::eof) co_return UpgradeResult{UpgradeKind::early_eof, {}};
    if (ec) co_return UpgradeResult{UpgradeKind::failed, ec.message()};
    buf.append(chunk.data(), n);
    auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buf.size() > kMaxRequestHead) co_return UpgradeResult{UpgradeKind::failed, "request head too large"};
      continue;
    }
    auto req = parse_cad_upgrade_request(std::string_view(buf).substr(0, end + 4));
    if (!req) co_return UpgradeResult{UpgradeKind::failed, "malformed upgrade request"};
    if (auto bad = check_cad_upgrade_request(*req)) co_return UpgradeResult{UpgradeKind::failed, *bad};
    if (!accept_cad_ws_handshake(*req, token)) {
      co_await write_all(c, kCadWsUnauthorized);
      co_return UpgradeResult{UpgradeKind::failed, "session token refused (401 Unauthorized)"};
    }
    auto answer = cad_ws_accept_response(*req->field("Sec-WebSocket-Key"));
    if (!co_await write_all(c, answer))
      co_return UpgradeResult{UpgradeKind::failed, "could not write the upgrade answer"};
    c.pending = buf.substr(end + 4);
    co_return UpgradeResult{UpgradeKind::ok, {}};
  }
}

std::string frame_header(std::uint8_t first, std::size_t len) {
  std::string h;
  h += static_cast<char>(first);
  if (len < 126) {
    h += static_cast<char>(len);
  } else if (len <= 0xFFFF) {
    h += static_cast<char>(126);
    h += static_cast<char>((len >> 8) & 0xFF);
    h += static_cast<char>(len & 0xFF);
  } else {
    h += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((static_cast<std::uint64_t>(len) >> (8 * i)) & 0xFF);
  }
  return h;
}

// Writes one whole frame under the write lock within `limit`; with a close
// signal, gives up when it is set first. True when the frame went out.
awaitable<bool> send_frame(WsConn& c, std::uint8_t first, std::string_view payload, std::chrono::milliseconds limit,
                           const CadSignal* close = nullptr) {
  auto guard = co_await c.write_lock.lock();
  std::string header = frame_header(first, payload.size());
  std::array<asio::const_buffer, 2> bufs{asio::buffer(header), asio::buffer(payload.data(), payload.size())};
  boost::system::error_code ec;
  asio::steady_timer timer(c.sock.get_executor(), limit);
  if (close) {
    if ((*close)->cancelled()) co_return false;
    auto r = co_await (asio::async_write(c.sock, bufs, asio::redirect_error(use_awaitable, ec)) ||
                       timer.async_wait(use_awaitable) || (*close)->wait());
    co_return r.index() == 0 && !ec;
  }
  auto r = co_await (asio::async_write(c.sock, bufs, asio::redirect_error(use_awaitable, ec)) ||
                     timer.async_wait(use_awaitable));
  co_return r.index() == 0 && !ec;
}

// Makes sure `need` bytes are pending; false when the close signal is set or
// the stream ends or fails.
awaitable<bool> fill(WsConn& c, std::size_t need, const CadSignal& close) {
  std::array<char, kCadWsReadChunk> chunk;
  while (c.pending.size() < need) {
    if (close->cancelled()) co_return false;
    boost::system::error_code ec;
    auto r = co_await (close->wait() ||
                       c.sock.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec)));
    if (r.index() == 0 || ec) co_return false;
    c.pending.append(chunk.data(), std::get<1>(r));
  }
  co_return true;
}

// Ends on the close signal, a Close frame, the end of the stream, any
// protocol or limit error, or when the session no longer takes texts.
awaitable<void> read_cad_ws_frames(WsConnPtr c, CadSignal close, CadInSender in, std::chrono::milliseconds pong_limit) {
  std::string message;
  std::uint8_t message_opcode = 0;
  for (;;) {
    if (!co_await fill(*c, 2, close)) co_return;
    auto b0 = static_cast<std::uint8_t>(c->pending[0]);
    auto b1 = static_cast<std::uint8_t>(c->pending[1]);
    bool fin = b0 & 0x80;
    std::uint8_t opcode = b0 & 0x0F;
    // No extension was agreed, and every client frame must be masked.
    if ((b0 & 0x70) || !(b1 & 0x80)) co_return;
    std::uint64_t len = b1 & 0x7F;
    std::size_t header = 2;
    if (len == 126 || len == 127) {
      std::size_t ext = len == 126 ? 2 : 8;
      if (!co_await fill(*c, 2 + ext, close)) co_return;
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<std::uint8_t>(c->pending[2 + i]);
      header += ext;
    }
    bool control = opcode & 0x08;
    if (len > kCadWsMaxMessage || (control && (!fin || len > 125))) co_return;
    if (!co_await fill(*c, header + 4 + len, close)) co_return;
    const char* mask = c->pending.data() + header;
    std::string payload = c->pending.substr(header + 4, len);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    c->pending.erase(0, header + 4 + len);

    if (opcode == kClose) co_return;
    if (opcode == kPing) {
      if (!co_await send_frame(*c, 0x80 | kPong, payload, pong_limit)) co_return;
      continue;
    }
    if (opcode == kPong) continue;
    if (opcode == kCont) {
      if (!message_opcode || message.size() + payload.size() > kCadWsMaxMessage) co_return;
      message += payload;
    } else if (opcode == kText || opcode == kBinary) {
      if (message_opcode) co_return;
      message_opcode = opcode;
      message = std::move(payload);
    } else {
      co_return;
    }
    if (!fin) continue;
    std::string text;
    if (message_opcode == kText) {
      if (!text::is_valid_utf8(message)) co_return;
      text = std::move(message);
    } else {
      text = text::lossy_utf8(message);
    }
    message.clear();
    message_opcode = 0;
    if (!co_await in.push(std::move(text))) co_return;
  }
}

awaitable<void> write_cad_ws_frames(WsConnPtr c, CadSignal close, CadOutReceiver out, CadTimings t) {
  for (;;) {
    if (close->cancelled()) {
      co_await send_frame(*c, 0x80 | kClose, {}, t.close_flush);
      break;
    }
    auto r = co_await (close->wait() || out.pop());
    auto* item = r.index() == 1 ? &std::get<1>(r) : nullptr;
    if (!item) {
      co_await send_frame(*c, 0x80 | kClose, {}, t.close_flush);
      break;
    }
    if (!*item) break;  // no sending side left: no Close frame
    if (std::holds_alternative<CadCloseRequest>(**item)) {
      co_await send_frame(*c, 0x80 | kClose, {}, t.close_flush);
      break;
    }
    auto& msg = std::get<CadMessage>(**item);
    msg.timestamp = bridge_timestamp_now();
    std::string text;
    try {
      text = serialize_cad_message(msg);
    } catch (const std::exception& e) {
      log::f("[cad] outgoing frame serialization failed: {}", e.what());
      continue;
    }
    if (text.size() > kCadWsMaxOutgoing || !co_await send_frame(*c, 0x80 | kText, text, t.ws_send, &close)) {
      log::line("[cad] websocket send stalled or failed; closing transport");
      break;
    }
  }
  close->cancel();
}

awaitable<void> run_cad_ws_connection(WsConnPtr c, AppPtr app, CadBridgePtr bridge, CadHubPtr hub,
                                      ConnectionPermits::Permit permit) {
  auto ex = co_await asio::this_coro::executor;
  const auto t = bridge->timings();
  boost::system::error_code ignored;
  asio::steady_timer limit(ex, t.ws_handshake);
  auto r = co_await (perform_upgrade(*c, bridge->session_token) || limit.async_wait(use_awaitable));
  if (r.index() == 1) {
    log::f("[cad] {} ws handshake timed out", hub->name());
    c->sock.close(ignored);
    co_return;
  }
  const auto& up = std::get<0>(r);
  if (up.kind != UpgradeKind::ok) {
    if (up.kind == UpgradeKind::failed) log::f("[cad] {} ws handshake failed: {}", hub->name(), up.description);
    c->sock.close(ignored);
    co_return;
  }
  c->sock.set_option(tcp::no_delay(true), ignored);

  CadLinkTasks tasks{
      [c, t](CadOutReceiver out, CadSignal close) { return write_cad_ws_frames(c, std::move(close), std::move(out), t); },
      [c, t](CadInSender in, CadSignal close, std::string) {
        return read_cad_ws_frames(c, std::move(close), std::move(in), t.close_flush);
      }};
  auto link = run_cad_link(app, bridge, hub, "ws", nullptr, std::move(tasks));
  co_await std::move(link);
  c->sock.close(ignored);
  (void)permit;  // returned as this frame goes
}

}  // namespace

void set_cloexec(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

awaitable<void> run_cad_ws_accept_loop(tcp::acceptor listener, AppPtr app, CadBridgePtr bridge, CadHubPtr hub) {
  ConnectionPermits permits(kCadConnectionLimit);
  auto shutdown = bridge->shutdown_signal;
  for (;;) {
    if (shutdown->cancelled()) break;
    asio::any_io_executor strand = asio::make_strand(bridge->executor());
    boost::system::error_code ec;
    auto r = co_await (shutdown->wait() || listener.async_accept(strand, asio::redirect_error(use_awaitable, ec)));
    if (r.index() == 0 || shutdown->cancelled()) break;
    if (ec) {
      log::f("[cad] {} accept error: {}", hub->name(), ec.message());
      break;
    }
    auto& sock = std::get<1>(r);
    set_cloexec(sock.native_handle());
    auto permit = permits.try_take();
    if (!permit) {
      log::f("[cad] {} connection limit reached, dropping socket", hub->name());
      sock.close(ec);
      continue;
    }
    auto conn = std::make_shared<WsConn>(std::move(sock));
    asio::co_spawn(strand, run_cad_ws_connection(conn, app, bridge, hub, std::move(*permit)), log_cad_task_failure);
  }
  boost::system::error_code ignored;
  listener.close(ignored);
}

}  // namespace vq::cad
