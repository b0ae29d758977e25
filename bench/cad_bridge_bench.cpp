// CAD tool round trips through the bridge (cad:execute-tool to a simulated
// plug-in that answers at once, over the loopback WebSocket and over the local
// socket), each set against a raw Beast WebSocket echo of a message of the
// same size on the same loopback. The counter "x_raw_ws" is the ratio.
#include <benchmark/benchmark.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "cad/requests.hpp"
#include "cad/start.hpp"
#include "support/free_ports.hpp"
#include "support/sim_cad_plugin.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"

namespace {

using namespace vq;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessageBytes = 220;  // about one execute-tool request or result

// A Beast WebSocket echo server on its own thread.
struct EchoServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread;

  EchoServer() {
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~EchoServer() {
    io.stop();
    thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  awaitable<void> accept_loop() {
    for (;;) {
      auto sock = co_await acceptor.async_accept(use_awaitable);
      asio::co_spawn(io, echo(std::move(sock)), asio::detached);
    }
  }
  static awaitable<void> echo(tcp::socket sock) {
    sock.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(sock));
    co_await ws.async_accept(use_awaitable);
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      co_await ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      ws.text(true);
      co_await ws.async_write(buf.data(), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      buf.consume(buf.size());
    }
  }
};

// Seconds per raw WebSocket echo round trip, measured once.
double raw_ws_round_trip() {
  static const double seconds = [] {
    EchoServer server;
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    beast::get_lowest_layer(ws).connect({asio::ip::address_v4::loopback(), server.port()});
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    std::string msg(kMessageBytes, 'x');
    beast::flat_buffer buf;
    auto once = [&] {
      ws.write(asio::buffer(msg));
      ws.read(buf);
      buf.consume(buf.size());
    };
    for (int i = 0; i < 500; ++i) once();
    constexpr int kRounds = 5000;
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) once();
    double s = std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
    boost::system::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    return s;
  }();
  return seconds;
}

// A started bridge with one plug-in over each transport.
struct LiveBridge {
  test::TempEnv env;
  log::Capture quiet;
  Runtime rt{4};
  AppPtr app = std::make_shared<App>(rt.executor());
  cad::CadBridgePtr bridge;
  std::unique_ptr<test::SimCadPlugin> ws, pipe;

  LiveBridge() {
    cad::CadBridgeOptions o;
    o.port_base = test::free_cad_port_base();
    bridge = std::make_shared<cad::CadBridge>(rt.executor(), "bench", o);
    asio::co_spawn(rt.executor(), cad::start_cad_bridge(app, bridge), asio::use_future).get();
    ws = test::SimCadPlugin::connect_ws(env.studio_dir(), cad::CadPlatform::revit);
    pipe = test::SimCadPlugin::connect_pipe(env.studio_dir(), cad::CadPlatform::rhino);
    if (!ws->wait_authenticated() || !pipe->wait_authenticated()) throw std::runtime_error("plug-ins did not connect");
  }
  ~LiveBridge() {
    ws.reset();
    pipe.reset();
    bridge->shutdown_signal->cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rt.stop();
  }

  void round_trip(const char* platform) {
    json::object params{{"layer", std::string(60, 'a')}};
    auto r = asio::co_spawn(rt.executor(),
                            cad::execute_cad_tool(bridge, platform, std::nullopt, "get-capabilities", params, 120),
                            asio::use_future)
                 .get();
    if (!r) throw std::runtime_error(r.error().text);
  }
};

// Voluntary and involuntary context switches of the whole process so far.
long context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

void run_bridge(benchmark::State& state, const char* platform) {
  auto raw = raw_ws_round_trip();
  LiveBridge live;
  for (int i = 0; i < 200; ++i) live.round_trip(platform);
  auto switches = context_switches();
  auto start = Clock::now();
  for (auto _ : state) live.round_trip(platform);
  double per = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["switches_per_call"] =
      static_cast<double>(context_switches() - switches) / static_cast<double>(state.iterations());
  state.counters["raw_ws_us"] = raw * 1e6;
  state.counters["x_raw_ws"] = per / raw;
}

void BM_CadToolRoundTripWebSocket(benchmark::State& state) { run_bridge(state, "revit"); }
void BM_CadToolRoundTripLocalSocket(benchmark::State& state) { run_bridge(state, "rhino"); }

BENCHMARK(BM_CadToolRoundTripWebSocket)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CadToolRoundTripLocalSocket)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace
