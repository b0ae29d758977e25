#include "cad/ws_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "cad/connection_link.hpp"
#include "cad/connection_permits.hpp"
#include "cad/link_ops.hpp"
#include "cad/ws_handshake.hpp"
#include "platform/descriptor_reserve.hpp"
#include "runtime/accept_backoff.hpp"
#include "runtime/waiting_pool.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::cad {

using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// The TCP socket under the WebSocket stream. It hands over the bytes read
// together with the upgrade request first, and while the upgrade answer is
// written it cuts the Server field that Beast adds to every answer.
class CadWsSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  explicit CadWsSocket(tcp::socket s) : sock_(std::move(s)) {}
  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& next_layer() noexcept { return sock_; }
  void put_back(std::string bytes) { pending_ = std::move(bytes); }
  void filter_answers(bool on) { filter_ = on; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& bufs, Handler&& handler) {
    return asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        [this, bufs, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            if (pending_.empty()) return sock_.async_read_some(bufs, std::move(self));
            n = asio::buffer_copy(bufs, asio::buffer(pending_));
            pending_.erase(0, n);
            return asio::post(sock_.get_executor(), asio::append(std::move(self), ec, n));
          }
          self.complete(ec, n);
        },
        handler, sock_);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& bufs, Handler&& handler) {
    return asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        [this, bufs, started = false, size = std::size_t(0)](auto& self, boost::system::error_code ec = {},
                                                            std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            if (!filter_) return sock_.async_write_some(bufs, std::move(self));
            size = asio::buffer_size(bufs);
            auto at = head_.size();
            head_.resize(at + size);
            asio::buffer_copy(asio::buffer(head_.data() + at, size), bufs);
            if (!take_whole_heads()) return asio::post(sock_.get_executor(), asio::append(std::move(self), ec, size));
            return asio::async_write(sock_, asio::buffer(out_), std::move(self));
          }
          if (filter_) n = size;  // the caller's bytes were all taken
          self.complete(ec, n);
        },
        handler, sock_);
  }

 private:
  // Moves every whole HTTP head (answers to an upgrade carry no body) from
  // head_ to out_ without its Server field; false when none is whole yet.
  bool take_whole_heads() {
    out_.clear();
    for (;;) {
      auto end = head_.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::string_view head(head_.data(), end + 2);
      while (!head.empty()) {
        auto eol = head.find("\r\n") + 2;
        auto line = head.substr(0, eol);
        if (!text::iequals_ascii(line.substr(0, 7), "server:")) out_.append(line);
        head.remove_prefix(eol);
      }
      out_ += "\r\n";
      head_.erase(0, end + 4);
    }
    return !out_.empty();
  }

  tcp::socket sock_;
  std::string pending_;
  bool filter_ = false;
  std::string head_;
  std::string out_;
};

// Closing the WebSocket ends the TCP connection as for a plain socket.
template <class Handler>
void async_teardown(beast::role_type role, CadWsSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<CadWsSocket, false>;

struct WsConn {
  explicit WsConn(tcp::socket s)
      : ws(CadWsSocket(std::move(s))), ops(std::make_shared<CadLinkOps>(ws.get_executor())) {}
  WsStream ws;
  std::shared_ptr<CadLinkOps> ops;
  // Set on the strand when the waiting pool pushed this socket out.
  bool pushed_out = false;
  tcp::socket& sock() { return ws.next_layer().next_layer(); }
};
using WsConnPtr = std::shared_ptr<WsConn>;

// dropped: pushed out of the waiting pool, or no permit left for a peer with
// the token (logged where it happened).
enum class UpgradeKind { ok, early_eof, failed, dropped };
struct UpgradeResult {
  UpgradeKind kind;
  std::string description;
};

// The answer to an accepted upgrade: exactly these three fields.
void decorate_upgrade_answer(websocket::response_type& res) {
  if (res.result() != http::status::switching_protocols) return;
  std::string accept(res[http::field::sec_websocket_accept]);
  res.clear();
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::sec_websocket_accept, accept);
}

// `admit` runs once the token is known to be right, before the answer goes
// out: false closes the socket without one.
// `buf` holds what the peer sent before its connection was handed over here.
awaitable<UpgradeResult> perform_upgrade(WsConn& c, const std::string& token, const std::function<bool()>& admit,
                                         std::string buf) {
  auto& sock = c.sock();
  CadUpgradeParser parser;
  std::array<char, kCadWsReadChunk> chunk;
  CadUpgradeDecision d;
  if (!buf.empty()) d = decide_cad_upgrade(parser, buf, token);
  while (d.kind == CadUpgradeDecision::Kind::incomplete) {
    boost::system::error_code ec;
    std::size_t n = co_await sock.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
    // The peer gave up before its request was whole: not worth a log line.
    if (ec == asio::error::eof) co_return UpgradeResult{UpgradeKind::early_eof, {}};
    if (ec) co_return UpgradeResult{UpgradeKind::failed, ec.message()};
    buf.append(chunk.data(), n);
    d = decide_cad_upgrade(parser, buf, token);
  }
  if (d.kind == CadUpgradeDecision::Kind::fail) co_return UpgradeResult{UpgradeKind::failed, d.description};
  if (d.kind == CadUpgradeDecision::Kind::refuse) {
    boost::system::error_code ec;
    co_await asio::async_write(sock, asio::buffer(kCadWsUnauthorized.data(), kCadWsUnauthorized.size()),
                               asio::redirect_error(use_awaitable, ec));
    co_return UpgradeResult{UpgradeKind::failed, d.description};
  }
  if (!admit()) co_return UpgradeResult{UpgradeKind::dropped, {}};
  // Frames the plug-in sent right behind its request belong to the stream.
  c.ws.next_layer().put_back(buf.substr(d.head_size));
  c.ws.next_layer().filter_answers(true);
  boost::system::error_code ec;
  co_await c.ws.async_accept(parser.request().head, asio::redirect_error(use_awaitable, ec));
  c.ws.next_layer().filter_answers(false);
  if (ec) co_return UpgradeResult{UpgradeKind::failed, ec.message()};
  co_return UpgradeResult{UpgradeKind::ok, {}};
}

// A Close frame without code or reason; Beast then waits for the plug-in's
// own Close, all within `limit`.
awaitable<void> send_close(WsConn& c, std::chrono::milliseconds limit) {
  asio::steady_timer timer(c.ws.get_executor(), limit);
  boost::system::error_code ec;
  co_await (c.ws.async_close(websocket::close_reason{}, asio::redirect_error(use_awaitable, ec)) ||
            timer.async_wait(asio::redirect_error(use_awaitable, ec)));
}

// Ends on the close signal, a Close frame, the end of the stream, any
// protocol or limit error, or when the session no longer takes texts. Pings
// are answered inside Beast's read.
awaitable<void> read_cad_ws_frames(WsConnPtr c, CadSignal close, CadInSender in) {
  beast::flat_buffer buf;
  auto& read = *c->ops->read;
  for (;;) {
    // The close watch cuts a read in progress; one that starts after it
    // fired sees the signal here first (both run on the strand).
    if (close->cancelled()) co_return;
    boost::system::error_code ec;
    co_await c->ws.async_read(
        buf, asio::bind_cancellation_slot(read.slot(), asio::redirect_error(use_awaitable, ec)));
    if (ec) co_return;
    auto bytes = buf.cdata();
    std::string_view view(static_cast<const char*>(bytes.data()), bytes.size());
    // Text messages were checked as UTF-8 by Beast; binary ones are mended.
    std::string text = c->ws.got_text() ? std::string(view) : text::lossy_utf8(view);
    buf.consume(buf.size());
    if (!co_await in.push(std::move(text))) co_return;
  }
}

awaitable<void> write_cad_ws_frames(WsConnPtr c, CadSignal close, CadOutReceiver out, CadTimings t) {
  watch_cad_close(c->ws.get_executor(), close, out.interrupter(), c->ops);
  auto& write = *c->ops->write;
  for (;;) {
    if (close->cancelled()) {
      co_await send_close(*c, t.close_flush);
      break;
    }
    // The close watch ends this wait too.
    auto item = co_await out.pop();
    if (close->cancelled()) {
      co_await send_close(*c, t.close_flush);
      break;
    }
    if (!item) break;  // no sending side left: no Close frame
    if (std::holds_alternative<CadCloseRequest>(*item)) {
      co_await send_close(*c, t.close_flush);
      break;
    }
    auto& msg = std::get<CadMessage>(*item);
    msg.timestamp = bridge_timestamp_now();
    std::string text;
    try {
      text = serialize_cad_message(msg);
    } catch (const std::exception& e) {
      log::f("[cad] outgoing frame serialization failed: {}", e.what());
      continue;
    }
    bool sent = false;
    if (text.size() <= kCadWsMaxOutgoing && !close->cancelled()) {
      boost::system::error_code ec;
      write.arm(t.ws_send);
      co_await c->ws.async_write(
          asio::buffer(text),
          asio::bind_cancellation_slot(write.slot(), asio::redirect_error(use_awaitable, ec)));
      write.disarm();
      sent = !ec;
    }
    if (!sent) {
      log::line("[cad] websocket send stalled or failed; closing transport");
      break;
    }
  }
  close->cancel();
}

// The socket waits in the port's pool until its upgrade shows the token; only
// then does it take one of the port's permits, so peers without the token
// never hold one.
awaitable<void> run_cad_ws_connection(WsConnPtr c, AppPtr app, CadBridgePtr bridge, CadHubPtr hub,
                                      WaitingPool::Member waiting, ConnectionPermits permits, std::string first,
                                      std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  const auto t = bridge->timings();
  boost::system::error_code ignored;
  std::optional<ConnectionPermits::Permit> permit;
  std::function<bool()> admit = [&] {
    if (!waiting.leave()) return false;
    permit = permits.try_take();
    if (!permit) log::f("[cad] {} connection limit reached, dropping socket", hub->name());
    return permit.has_value();
  };
  asio::steady_timer limit(ex, deadline);
  auto r = co_await (perform_upgrade(*c, bridge->session_token, admit, std::move(first)) ||
                     limit.async_wait(use_awaitable));
  if (r.index() == 1) {
    log::f("[cad] {} ws handshake timed out", hub->name());
    c->sock().close(ignored);
    co_return;
  }
  const auto& up = std::get<0>(r);
  if (up.kind != UpgradeKind::ok) {
    if (up.kind == UpgradeKind::failed && !c->pushed_out)
      log::f("[cad] {} ws handshake failed: {}", hub->name(), up.description);
    c->sock().close(ignored);
    co_return;
  }
  c->sock().set_option(tcp::no_delay(true), ignored);

  CadLinkTasks tasks{
      [c, t](CadOutReceiver out, CadSignal close) { return write_cad_ws_frames(c, std::move(close), std::move(out), t); },
      [c](CadInSender in, CadSignal close, std::string) {
        return read_cad_ws_frames(c, std::move(close), std::move(in));
      }};
  auto link = run_cad_link(app, bridge, hub, "ws", nullptr, std::move(tasks));
  co_await std::move(link);
  c->ops->stop();
  c->sock().close(ignored);
  // The permit is returned as this frame goes.
}

std::shared_ptr<WsConn> make_ws_conn(tcp::socket sock) {
  auto c = std::make_shared<WsConn>(std::move(sock));
  c->ws.read_message_max(kCadWsMaxMessage);
  // One frame per message, as the plug-ins expect.
  c->ws.auto_fragment(false);
  c->ws.write_buffer_bytes(kCadWsWriteBuffer);
  c->ws.set_option(websocket::stream_base::decorator(decorate_upgrade_answer));
  return c;
}

// One WebSocket port: what its accept loop and its waiting connections share.
// `listen` is the accept loop's strand; every connection that has not sent a
// whole upgrade head yet lives on it, so the pool's drops of such connections
// (which run where a newcomer joins: on that strand too) close them directly.
struct CadWsPort {
  asio::any_io_executor listen;
  tcp protocol = tcp::v4();
  AppPtr app;
  CadBridgePtr bridge;
  CadHubPtr hub;
  ConnectionPermits permits{kCadConnectionLimit};
  std::shared_ptr<WaitingPool> waiting = WaitingPool::make(kCadWaitingLimit);
  std::shared_ptr<log::Throttled> dropped_line;
};
using CadWsPortPtr = std::shared_ptr<CadWsPort>;

// A connection whose upgrade head is not whole yet: its socket, the bytes in
// so far and its place in the pool, with no WebSocket state and no coroutine,
// so peers that connect and stall cost the port little more than their
// descriptors however fast they come back.
struct HeadWait {
  HeadWait(tcp::socket s, std::chrono::steady_clock::time_point deadline)
      : sock(std::move(s)), timer(sock.get_executor(), deadline), deadline(deadline) {}
  tcp::socket sock;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline;
  std::string bytes;
  WaitingPool::Member member;

  void end() {
    boost::system::error_code ignored;
    timer.cancel();
    sock.close(ignored);
  }
};

enum class HeadState { whole, more, ended };

// Reads what the peer has sent, without waiting. Whole: the upgrade can be
// decided (its head is complete, or the parser already refuses it).
HeadState read_head_bytes(int fd, std::string& bytes) {
  std::array<char, kCadWsReadChunk> chunk;
  // Past the head limit the parser refuses it: reading on would only buffer.
  while (bytes.size() <= kCadWsMaxRequestHead) {
    auto n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n == 0) return HeadState::ended;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return HeadState::ended;
      break;
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  if (bytes.empty()) return HeadState::more;
  CadUpgradeParser parser;
  boost::system::error_code ec;
  parser.feed(bytes, ec);
  return ec == http::error::need_more && !parser.is_header_done() ? HeadState::more : HeadState::whole;
}

// An accepted descriptor as a socket on `ex`; closed when that fails.
std::optional<tcp::socket> adopt_socket(const asio::any_io_executor& ex, tcp protocol, int fd) {
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return sock;
}

// A whole head: the connection gets its own strand, WebSocket state and
// coroutine. It is about to be answered, so the pool never pushes it out for
// a peer that has yet to send one.
void serve_whole_head(const CadWsPortPtr& port, int fd, std::string bytes,
                      std::chrono::steady_clock::time_point deadline) {
  asio::any_io_executor strand = make_cad_link_strand(port->bridge->executor());
  auto sock = adopt_socket(strand, port->protocol, fd);
  if (!sock) return;
  auto conn = make_ws_conn(std::move(*sock));
  auto drop = drop_on_strand(conn, strand, port->dropped_line, [](WsConn& c) {
    boost::system::error_code ignored;
    c.sock().close(ignored);
  });
  auto member = port->waiting->join(drop, [] { return true; });
  asio::co_spawn(strand,
                 run_cad_ws_connection(conn, port->app, port->bridge, port->hub, std::move(member), port->permits,
                                       std::move(bytes), deadline),
                 log_cad_task_failure);
}

void wait_for_head(const CadWsPortPtr& port, std::shared_ptr<HeadWait> w) {
  w->sock.async_wait(tcp::socket::wait_read, [port, w](boost::system::error_code ec) {
    if (ec) return;  // pushed out or timed out: closed already
    switch (read_head_bytes(w->sock.native_handle(), w->bytes)) {
      case HeadState::more:
        wait_for_head(port, w);
        return;
      case HeadState::ended:
        w->member.leave();
        w->end();
        return;
      case HeadState::whole: {
        w->member.leave();
        w->timer.cancel();
        boost::system::error_code released;
        int fd = w->sock.release(released);
        if (released) {
          w->end();
          return;
        }
        serve_whole_head(port, fd, std::move(w->bytes), w->deadline);
        return;
      }
    }
  });
}

// A socket just accepted (on the port's strand).
void take_accepted(const CadWsPortPtr& port, int fd) {
  auto deadline = std::chrono::steady_clock::now() + port->bridge->timings().ws_handshake;
  std::string bytes;
  auto state = read_head_bytes(fd, bytes);
  if (state == HeadState::ended) {
    ::close(fd);
    return;
  }
  if (state == HeadState::whole) {
    serve_whole_head(port, fd, std::move(bytes), deadline);
    return;
  }
  auto sock = adopt_socket(port->listen, port->protocol, fd);
  if (!sock) return;
  auto w = std::make_shared<HeadWait>(std::move(*sock), deadline);
  w->bytes = std::move(bytes);
  std::weak_ptr<HeadWait> weak = w;
  // Bytes waiting mean they are about to be read: pass that one over.
  w->member = port->waiting->join(
      [weak, line = port->dropped_line] {
        line->line();
        if (auto h = weak.lock()) h->end();
      },
      [fd] { return socket_has_bytes(fd); });
  w->timer.async_wait([w, name = std::string(port->hub->name())](boost::system::error_code ec) {
    if (ec) return;
    log::f("[cad] {} ws handshake timed out", name);
    w->member.leave();
    w->end();
  });
  wait_for_head(port, std::move(w));
}

}  // namespace

void set_cloexec(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

awaitable<void> run_cad_ws_accept_loop(tcp::acceptor listener, AppPtr app, CadBridgePtr bridge, CadHubPtr hub) {
  auto port = std::make_shared<CadWsPort>();
  port->listen = co_await asio::this_coro::executor;
  port->protocol = listener.local_endpoint().protocol();
  port->app = std::move(app);
  port->bridge = std::move(bridge);
  port->hub = std::move(hub);
  port->dropped_line = std::make_shared<log::Throttled>(
      fmt::format("[cad] {} too many sockets without a token; dropping the oldest", port->hub->name()));
  auto& reserve = platform::DescriptorReserve::process();
  reserve.refill();
  AcceptBackoff backoff;
  auto shutdown = port->bridge->shutdown_signal;
  boost::system::error_code ec;
  // A plug-in sends its upgrade as soon as it connects. The kernel hands a
  // connection over once its first bytes are in (a silent one only after
  // `ws_first_bytes`), so a plug-in arrives with its whole upgrade and is
  // never taken for a peer that stalls, however fast those come and go; and
  // silent peers hold no descriptor of ours meanwhile.
  accept_after_first_bytes(listener.native_handle(), port->bridge->timings().ws_first_bytes);
  for (;;) {
    if (shutdown->cancelled()) break;
    auto r = co_await (shutdown->wait() ||
                       listener.async_wait(tcp::acceptor::wait_read, asio::redirect_error(use_awaitable, ec)));
    if (r.index() == 0 || shutdown->cancelled()) break;
    // Every connection that is ready is taken before waiting again: under a
    // flood one wake per connection costs more than the connection does.
    bool stop = false;
    for (std::size_t taken = 0; taken < kAcceptBurst; ++taken) {
      int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) break;
        // Out of descriptors: the reserve lets the waiting peer in at once.
        if (platform::is_descriptor_exhaustion(err) && reserve.release_one()) continue;
        log::f("[cad] {} accept error: {}", port->hub->name(), std::strerror(err));
        stop = !accept_error_passes(err) || !co_await backoff.wait(shutdown);
        if (stop) break;
        continue;
      }
      backoff.reset();
      reserve.refill();
      take_accepted(port, fd);
    }
    if (stop) break;
  }
  boost::system::error_code ignored;
  listener.close(ignored);
}

}  // namespace vq::cad
