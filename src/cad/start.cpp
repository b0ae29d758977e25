#include "cad/start.hpp"

#include "cad/pipe_server.hpp"
#include "cad/registry.hpp"
#include "cad/status_file.hpp"
#include "cad/ws_server.hpp"
#include "util/log.hpp"

namespace vq::cad {

using tcp = asio::ip::tcp;

namespace {

std::optional<tcp::acceptor> try_bind(asio::any_io_executor ex, std::uint16_t port, boost::system::error_code& ec) {
  tcp::acceptor a(ex);
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  a.open(ep.protocol(), ec);
  if (ec) return std::nullopt;
  set_cloexec(a.native_handle());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return a;
}

bool worth_next_port(const boost::system::error_code& ec) {
  return ec == asio::error::address_in_use || ec == asio::error::access_denied;
}

void run_detached(asio::any_io_executor ex, awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (...) {
      log::f("[cad] task failed: {}", current_exception_text());
    }
  });
}

struct Bound {
  std::optional<tcp::acceptor> listener;
  bool dynamic = false;
  boost::system::error_code error;
};

// The platform's block in order (never the skipped port), then a port the
// system picks, but only when every candidate was busy or denied.
Bound bind_platform_port(asio::any_io_executor ex, std::uint16_t base, CadPlatform p) {
  Bound b;
  auto first = cad_block_first_port(p, base);
  for (unsigned port = first; port < first + 10u; ++port) {
    if (port == base + 1u) continue;
    b.listener = try_bind(ex, static_cast<std::uint16_t>(port), b.error);
    if (b.listener || !worth_next_port(b.error)) return b;
  }
  b.listener = try_bind(ex, 0, b.error);
  b.dynamic = true;
  return b;
}

}  // namespace

awaitable<void> start_cad_bridge(AppPtr app, CadBridgePtr bridge) {
  // However the start ends, a waiting exit may go on.
  struct Done {
    CadSignal s;
    ~Done() { s->cancel(); }
  } done{bridge->start_done};
  auto ex = bridge->executor();
  auto security = build_cad_pipe_security();
  for (auto& [name, hub] : bridge->hubs) {
    auto bound = bind_platform_port(ex, bridge->options.port_base, hub->platform);
    bool ws_up = bound.listener.has_value();
    {
      auto guard = co_await hub->lock.lock();
      if (ws_up) {
        boost::system::error_code pe;
        auto ep = bound.listener->local_endpoint(pe);
        hub->port = pe ? 0 : ep.port();
        hub->listening = true;
        hub->last_error.reset();
        if (bound.dynamic) log::f("[cad] {} reserved range busy; dynamic port ws://127.0.0.1:{}", name, hub->port);
        else log::f("[cad] {} listening on ws://127.0.0.1:{}", name, hub->port);
      } else {
        hub->listening = false;
        hub->last_error = CadTransportError{"START_FAILED", bound.error.message()};
      }
    }
    // The accept loop runs on a strand of its own: the connections that have
    // not sent a whole upgrade yet live there with it.
    if (ws_up)
      run_detached(asio::make_strand(ex), run_cad_ws_accept_loop(std::move(*bound.listener), app, bridge, hub));
    else log::f("[cad] {} failed to bind any port", name);

    auto full_name = cad_pipe_full_name(security, hub->platform);
    auto pipe = create_cad_pipe_instance(security, hub->platform);
    bool pipe_up = pipe.has_value();
    {
      auto guard = co_await hub->lock.lock();
      if (pipe_up) {
        hub->pipe_listening = true;
        hub->pipe_last_error.reset();
        log::f("[cad] {} listening on {}", name, full_name);
      } else {
        hub->pipe_listening = false;
        hub->pipe_last_error = CadTransportError{"PIPE_ERROR", pipe.error().text};
        log::f("[cad] {} pipe create failed ({}): {}", name, full_name, pipe.error().text);
      }
    }
    if (pipe_up) run_detached(ex, run_cad_pipe_accept_loop(*pipe, app, bridge, hub));
    // The heartbeat serves both transports: a plug-in on the local socket is
    // watched even when no WebSocket port could be bound.
    if (ws_up || pipe_up) run_detached(ex, run_cad_heartbeat(app, bridge, hub));
  }
  co_await bridge_status_json(bridge);
}

void spawn_cad_bridge_start(AppPtr app, CadBridgePtr bridge) {
  bridge->start_spawned = true;
  auto ex = bridge->executor();
  run_detached(ex, start_cad_bridge(std::move(app), std::move(bridge)));
}

}  // namespace vq::cad
