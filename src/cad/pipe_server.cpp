/*
 * Serves plug-ins over a local stream socket, from preparing the private folder to closing each
 * connection. The accept loop checks a peer's uid, puts the client in a waiting pool and spawns
 * its connection on a strand of its own. There run_cad_link gets three tasks: a writer, a reader
 * and an admission step that trades the place in the pool for a permit. Reader and writer share
 * one PipeConn; the authed flag raises the reader's frame limit, and the close signal ends both
 * sides.
 */
#include "cad/pipe_server.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cad/connection_link.hpp"
#include "cad/connection_permits.hpp"
#include "cad/link_ops.hpp"
#include "cad/pipe_frames.hpp"
#include "cad/ws_server.hpp"
#include "platform/descriptor_reserve.hpp"
#include "runtime/accept_backoff.hpp"
#include "runtime/waiting_pool.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::cad {

using namespace asio::experimental::awaitable_operators;
using local = asio::local::stream_protocol;

namespace {

// Walks both maps of pending requests, so the caller must hold hub->lock, as the idle check in the
// reader does.
bool has_pending_request(const CadSessionHub& hub, const std::string& client_id) {
  for (auto* m : {&hub.pending_data, &hub.pending_tools})
    for (auto& [id, p] : *m)
      if (p.client_id == client_id) return true;
  return false;
}

struct PipeConn {
  // ops takes its executor from the socket, so sock has to stay declared before ops: members are
  // initialised in declaration order.
  explicit PipeConn(local::socket s) : sock(std::move(s)), ops(std::make_shared<CadLinkOps>(sock.get_executor())) {}
  local::socket sock;
  std::shared_ptr<CadLinkOps> ops;
  // Set once a frame has gone out ("auth:required" first).
  std::atomic<bool> wrote{false};
  // Set on the strand when the waiting pool pushed this client out.
  bool pushed_out = false;
};

// A client about to authenticate: its bytes wait to be read, or it has read
// everything sent to it (a plug-in answers "auth:required" at once; a peer
// that stalls leaves it unread).
bool pipe_client_busy(int fd, const std::atomic<bool>& wrote) {
  if (socket_has_bytes(fd)) return true;
  int unread = 0;
  // SIOCOUTQ reports what the peer has not read yet. The wrote flag is needed because a socket
  // that has sent nothing also reports 0 and would pass for a client that had read its first
  // frame.
  return wrote.load() && ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
}
using PipeConnPtr = std::shared_ptr<PipeConn>;

// Feeds the session until the peer closes, a frame is over the limit, the session stops taking
// input, the link closes or the client idles out. Each of these simply returns; the socket itself
// is closed later by run_cad_pipe_connection.
awaitable<void> read_cad_pipe_frames(PipeConnPtr c, CadSignal close, std::shared_ptr<std::atomic<bool>> authed,
                                     CadInSender in, CadHubPtr hub, std::string client_id,
                                     std::chrono::milliseconds idle) {
  CadPipeFrameReader frames;
  std::vector<char> chunk(kCadPipeReadChunk);
  auto& read = *c->ops->read;
  for (;;) {
    // Every whole frame in the buffer goes on before the next read.
    for (;;) {
      // The limit is looked up anew for each frame, so it rises as soon as authed is set. A frame
      // of 100000 bytes is refused before that (limit 65536) and accepted after it.
      auto next = frames.next(authed->load() ? kCadPipeMaxFrame : kCadPipeMaxBeforeAuth);
      if (auto* big = std::get_if<CadPipeFrameReader::TooLarge>(&next)) {
        log::f("[cad] pipe framing error: frame too large ({})", big->announced);
        co_return;
      }
      auto* text = std::get_if<std::string>(&next);
      if (!text) break;
      // While this push waits, nothing more is read from the socket, so a slow session holds the
      // peer back and memory does not fill up.
      if (!co_await in.push(std::move(*text))) co_return;
    }
    if (close->cancelled()) co_return;
    boost::system::error_code ec;
    read.arm(idle);
    auto n = co_await c->sock.async_read_some(
        asio::buffer(chunk),
        asio::bind_cancellation_slot(read.slot(), asio::redirect_error(use_awaitable, ec)));
    // disarm() stands first so that it runs after every read, whatever the outcome. An aborted
    // read counts as idle only if the link is not closing, since a close aborts the read as well.
    bool idle_cut = read.disarm() && ec == asio::error::operation_aborted && !close->cancelled();
    if (idle_cut) {
      // A plug-in working on one of our requests may stay silent for long;
      // its request's own time-out bounds the wait.
      bool busy;
      {
        // The lock covers only this lookup and is released before the next read, which may wait
        // for a long time.
        auto guard = co_await hub->lock.lock();
        busy = hub->clients.count(client_id) && has_pending_request(*hub, client_id);
      }
      // Goes back to a fresh read with the full idle time; a partly received frame stays in
      // `frames`.
      if (busy) continue;
      log::f("[cad] pipe read idle timeout ({}s), closing",
             std::chrono::duration_cast<std::chrono::seconds>(idle).count());
      co_return;
    }
    // A peer that goes away in the middle of a frame ends here too, and the unfinished bytes are
    // dropped with the reader.
    if (ec || n == 0) co_return;
    frames.append(std::string_view(chunk.data(), n));
  }
}

// Sends queued messages one at a time, in order. However the loop ends, the close signal is
// cancelled afterwards, so a failed write also brings the reader down.
awaitable<void> write_cad_pipe_frames(PipeConnPtr c, CadSignal close, CadOutReceiver out, CadTimings t) {
  watch_cad_close(c->sock.get_executor(), close, out.interrupter(), c->ops);
  auto& write = *c->ops->write;
  for (;;) {
    if (close->cancelled()) break;
    // The close watch ends this wait too.
    auto item = co_await out.pop();
    // Looked at again because the close may have come during the wait; a message taken at that
    // moment is not sent.
    if (close->cancelled()) break;
    // An empty item means the queue has ended or was interrupted; a close request is handled the
    // same way.
    if (!item || std::holds_alternative<CadCloseRequest>(*item)) break;
    auto& msg = std::get<CadMessage>(*item);
    msg.timestamp = bridge_timestamp_now();
    std::string text;
    try {
      text = serialize_cad_message(msg);
    } catch (const std::exception& e) {
      log::f("[cad] pipe frame serialization failed: {}", e.what());
      // Only this message is lost. No byte of it has been written, so the stream is still at a
      // frame boundary and the link can go on.
      continue;
    }
    if (text.size() > kCadPipeMaxFrame) {
      log::f("[cad] pipe outgoing frame too large ({} bytes), dropped", text.size());
      continue;
    }
    auto frame = cad_pipe_frame(text);
    // A frame that fits the socket's buffer goes out on the spot (the socket
    // never blocks); only what is left waits for the reactor, under the
    // write deadline.
    boost::system::error_code ec;
    auto sent = c->sock.write_some(asio::buffer(frame), ec);
    // A full socket buffer is no failure: sent is 0 then, and the whole frame takes the waiting
    // path below.
    if (ec == asio::error::would_block) ec = {};
    // If 60000 bytes of a 100000 byte frame went out at once, the remaining 40000 are written here
    // under the deadline.
    if (!ec && sent < frame.size()) {
      write.arm(t.pipe_write);
      co_await asio::async_write(
          c->sock, asio::buffer(frame.data() + sent, frame.size() - sent),
          asio::bind_cancellation_slot(write.slot(), asio::redirect_error(use_awaitable, ec)));
      write.disarm();
    }
    // After a failed write the peer may hold half a frame and would read the next length from the
    // wrong place, so the transport can't be used further.
    if (ec || close->cancelled()) {
      // A client pushed out of the pool has its socket closed on purpose; the write error that
      // follows is not worth a log line.
      if (!c->pushed_out) log::line("[cad] pipe write stalled or failed; closing transport");
      break;
    }
    c->wrote = true;
  }
  // Written frames sit in the kernel, not here: nothing to flush.
  close->cancel();
}

// The client waits in the socket's pool until its "auth" carries the token;
// only then does it take one of the socket's permits, so clients without the
// token never hold one.
awaitable<void> run_cad_pipe_connection(PipeConnPtr c, AppPtr app, CadBridgePtr bridge, CadHubPtr hub,
                                        WaitingPool::Member waiting, ConnectionPermits permits) {
  const auto t = bridge->timings();
  auto authed = std::make_shared<std::atomic<bool>>(false);
  auto member = std::make_shared<WaitingPool::Member>(std::move(waiting));
  // Filled by the admission step but owned by this coroutine as well, so the permit lasts as long
  // as the connection and not just as long as the tasks.
  auto permit = std::make_shared<std::optional<ConnectionPermits::Permit>>();
  CadLinkTasks tasks{
      [c, t](CadOutReceiver out, CadSignal close) { return write_cad_pipe_frames(c, std::move(close), std::move(out), t); },
      [c, t, authed, hub](CadInSender in, CadSignal close, std::string client_id) {
        return read_cad_pipe_frames(c, std::move(close), authed, std::move(in), hub, std::move(client_id), t.pipe_idle);
      },
      [member, permit, permits, hub]() mutable {
        // A client that can no longer leave the pool is refused before a permit is tried, so it
        // takes none from the others.
        if (!member->leave()) return false;
        *permit = permits.try_take();
        if (!*permit) log::f("[cad] {} pipe connection limit reached, dropping client", hub->name());
        return permit->has_value();
      }};
  auto link = run_cad_link(app, bridge, hub, "pipe", authed, std::move(tasks));
  co_await std::move(link);
  // Pending operations are stopped before the socket they work on is closed.
  c->ops->stop();
  boost::system::error_code ignored;
  c->sock.close(ignored);
  // The permit is returned as this frame goes.
}

}  // namespace

std::optional<CadPipeSecurity> build_cad_pipe_security() {
  // Only the exact value "off" matches; an unset variable or other spelling goes on to the folder
  // check.
  if (fs::env("VELQOR_PIPE_DACL") == std::optional<std::string>("off")) {
    log::line(
        "[cad][security] pipe DACL disabled via VELQOR_PIPE_DACL=off; named pipe transport disabled, loopback "
        "WebSocket remains available");
    return std::nullopt;
  }
  auto dir = platform::local_socket_dir();
  // A missing folder is turned into a problem text too, so past the check below `dir` is known to
  // hold a value.
  std::optional<std::string> problem = dir ? platform::ensure_private_dir(*dir) : std::optional<std::string>("no folder");
  if (problem) {
    log::line(
        "[cad][security] could not build current-user pipe DACL; named pipe transport disabled, loopback WebSocket "
        "remains available");
    log::f("[cad][security] socket folder refused: {}", *problem);
    return std::nullopt;
  }
  log::line("[cad] pipe DACL: hardened (current user + SYSTEM only)");
  return CadPipeSecurity{*dir};
}

std::string cad_pipe_full_name(const std::optional<CadPipeSecurity>& security, CadPlatform p) {
  return security ? (security->dir / cad_pipe_name(p)).string() : cad_pipe_name(p);
}

CadResult<CadPipeListenerPtr> create_cad_pipe_instance(const std::optional<CadPipeSecurity>& security, CadPlatform p) {
  // Without the checked folder no socket is created at all; there is no second place to try.
  if (!security) return cad_error(std::string(kCadPipeRefused));
  auto made = platform::listen_local(security->dir, cad_pipe_name(p));
  if (auto* why = std::get_if<std::string>(&made)) {
    log::f("[cad][security] secured pipe creation failed ({}); insecure fallback refused, loopback WebSocket remains "
           "available",
           *why);
    return cad_error(std::string(kCadPipeCreateFailed) + *why);
  }
  return CadPipeListenerPtr(std::move(std::get<0>(made)));
}

awaitable<void> run_cad_pipe_accept_loop(CadPipeListenerPtr listener, AppPtr app, CadBridgePtr bridge, CadHubPtr hub) {
  // Two separate bounds: permits count clients that have authenticated, the pool holds those that
  // have not. A crowd of clients without a token therefore can't use up the permits.
  ConnectionPermits permits(kCadConnectionLimit);
  auto waiting = WaitingPool::make(kCadWaitingLimit);
  auto dropped_line = std::make_shared<log::Throttled>(
      fmt::format("[cad] {} too many pipe clients without a token; dropping the oldest", hub->name()));
  auto& reserve = platform::DescriptorReserve::process();
  reserve.refill();
  AcceptBackoff backoff;
  auto shutdown = bridge->shutdown_signal;
  boost::system::error_code ec;
  local::acceptor acceptor(bridge->executor());
  // The acceptor takes over the descriptor, while the listener object stays alive in this
  // coroutine's frame.
  acceptor.assign(local(), listener->release_fd(), ec);
  if (ec) {
    log::f("[cad] {} pipe accept error: {}", hub->name(), ec.message());
    co_return;
  }
  // One accepted client: it waits in the pool until its "auth" carries the token.
  auto serve = [&](int fd) {
    // One strand per client: its reader, its writer and a drop by the pool never touch the socket
    // at the same time.
    auto strand = make_cad_link_strand(bridge->executor());
    local::socket sock(strand);
    sock.assign(local(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    // The writer's immediate write_some depends on this; on a blocking socket a slow peer would
    // hold up the thread.
    sock.non_blocking(true, ec);
    if (ec) return;  // the socket closes the descriptor
    auto conn = std::make_shared<PipeConn>(std::move(sock));
    std::weak_ptr<PipeConn> weak = conn;
    auto drop = drop_on_strand(conn, strand, dropped_line, [](PipeConn& c) {
      boost::system::error_code ignored;
      c.sock.close(ignored);
    });
    // The weak pointer keeps this check from prolonging the connection's life. Once the connection
    // is gone it answers false without using fd, a number the system may have given to something
    // else by then.
    auto member = waiting->join(drop, [fd = conn->sock.native_handle(), weak] {
      auto c = weak.lock();
      return c && pipe_client_busy(fd, c->wrote);
    });
    asio::co_spawn(strand, run_cad_pipe_connection(conn, app, bridge, hub, std::move(member), permits),
                   log_cad_task_failure);
  };
  for (;;) {
    if (shutdown->cancelled()) break;
    // Whichever side finishes first cancels the other; index 0 is the shutdown. The acceptor only
    // waits for readiness here, and the accept itself follows as a separate call.
    auto r = co_await (shutdown->wait() ||
                       acceptor.async_wait(asio::socket_base::wait_read, asio::redirect_error(use_awaitable, ec)));
    if (r.index() == 0 || shutdown->cancelled()) break;
    if (ec) {
      log::f("[cad] {} pipe accept error: {}", hub->name(), ec.message());
      break;
    }
    int fd = platform::accept_local(acceptor.native_handle());
    if (fd < 0) {
      // Saved at once, because the calls below, logging among them, may overwrite errno.
      int e = errno;
      // The waiting client may have gone between the readiness and the accept; that is no error,
      // so no back-off is due.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
      // Out of descriptors: the reserve lets the waiting client in at once.
      if (platform::is_descriptor_exhaustion(e) && reserve.release_one()) continue;
      log::f("[cad] {} pipe accept error: {}", hub->name(), std::strerror(e));
      // Ends the loop on an error that won't pass, or when the back-off wait reports that it
      // should not go on.
      if (!accept_error_passes(e) || !co_await backoff.wait(shutdown)) break;
      continue;
    }
    backoff.reset();
    // Takes back the spare descriptor that an earlier round may have given up.
    reserve.refill();
    auto uid = platform::local_peer_uid(fd);
    // Checked before the client joins the pool, so a refused peer can't push out a waiting one. A
    // uid that can't be read is refused like a foreign one.
    if (!uid || !platform::local_peer_allowed(*uid)) {
      log::f("[cad][security] {} pipe peer refused: uid {} is neither this user nor root", hub->name(),
             uid ? std::to_string(*uid) : std::string("unknown"));
      ::close(fd);
      continue;
    }
    serve(fd);
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace vq::cad
