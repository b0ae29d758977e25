// CAD tool round trips through the bridge (cad:execute-tool to a simulated
// plug-in that answers at once, over the loopback WebSocket and over the local
// socket), each set against a raw Beast WebSocket echo of a message of the
// same size on the same loopback, its batches taken in turns with the
// bridge's. The calls are made one after another by a
// coroutine on the runtime, where the agent and the control API make them.
// "x_raw_ws" is the ratio of the means, "p99_x_raw_ws_p99" that of the 99th
// percentiles ("x_raw_ws_alone" sets the mean against the echo measured alone
// before the bridge starts); "cpu_us_per_call" and "raw_ws_cpu_us" are the
// process's CPU time per round trip; "switches_per_call" counts the process's context switches
// (getrusage) per round trip. "outside_x_raw_ws" is the mean ratio of calls
// handed in one by one from a thread outside the runtime (the harness's own
// hand-off and wake-up included). "x_async_ws" sets the bridge against the
// echo driven by a coroutine on the bridge's own runtime ("async_ws_us"), so
// both clients pay the same wake-ups.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "cad/requests.hpp"
#include "cad/start.hpp"
#include "support/free_ports.hpp"
#include "support/sim_cad_plugin.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"

#include "loopback_baselines.hpp"

namespace {

using namespace vq;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessageBytes = 220;  // about one execute-tool request or result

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
    test::SimCadOptions quick;
    quick.keep_tool_calls = false;
    ws = test::SimCadPlugin::connect_ws(env.studio_dir(), cad::CadPlatform::revit, quick);
    pipe = test::SimCadPlugin::connect_pipe(env.studio_dir(), cad::CadPlatform::rhino, quick);
    if (!ws->wait_authenticated() || !pipe->wait_authenticated()) throw std::runtime_error("plug-ins did not connect");
  }
  ~LiveBridge() {
    ws.reset();
    pipe.reset();
    bridge->shutdown_signal->cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rt.stop();
  }

  static json::object params() { return json::object{{"layer", std::string(60, 'a')}}; }

  void round_trip(const char* platform) {
    auto r = asio::co_spawn(rt.executor(),
                            cad::execute_cad_tool(bridge, platform, std::nullopt, "get-capabilities", params(), 120),
                            asio::use_future)
                 .get();
    if (!r) throw std::runtime_error(r.error().text);
  }

  // n calls in turn from one coroutine on the runtime, each timed there.
  awaitable<void> calls(const char* platform, std::int64_t n, std::vector<double>* each) {
    for (std::int64_t i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      auto op = cad::execute_cad_tool(bridge, platform, std::nullopt, "get-capabilities", params(), 120);
      auto r = co_await std::move(op);
      if (!r) throw std::runtime_error(r.error().text);
      if (each) each->push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
  }
  void run_calls(const char* platform, std::int64_t n, std::vector<double>* each) {
    asio::co_spawn(rt.executor(), calls(platform, n, each), asio::use_future).get();
  }
};

// Voluntary and involuntary context switches of the whole process so far.
long context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// CPU time of the whole process so far (user and system), in seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

void run_bridge(benchmark::State& state, const char* platform) {
  // The echo alone, before the bridge starts (machine otherwise idle).
  const auto alone = bench::loopback::ws_echo_round_trips(kMessageBytes);
  LiveBridge live;
  // The echo's round trips taken in turns with the bridge's batches, so both
  // see the same load and the same warm processors.
  bench::loopback::WsEcho echo(kMessageBytes);
  std::vector<double> echoed;
  for (int i = 0; i < 500; ++i) echo.once();
  live.run_calls(platform, 200, nullptr);
  std::vector<double> each;
  constexpr std::int64_t kBatch = 500;
  long switches = 0;
  double cpu = 0, echo_cpu = 0;
  while (state.KeepRunningBatch(kBatch)) {
    auto before = context_switches();
    auto cpu0 = cpu_seconds();
    live.run_calls(platform, kBatch, &each);
    switches += context_switches() - before;
    auto cpu1 = cpu_seconds();
    bench::loopback::append_timed([&] { echo.once(); }, kBatch, echoed);
    cpu += cpu1 - cpu0;
    echo_cpu += cpu_seconds() - cpu1;
  }
  const auto raw = bench::RoundTrips::of(std::move(echoed));
  const auto calls = static_cast<double>(state.iterations());
  state.counters["switches_per_call"] = static_cast<double>(switches) / calls;
  state.counters["cpu_us_per_call"] = cpu * 1e6 / calls;
  state.counters["raw_ws_cpu_us"] = echo_cpu * 1e6 / calls;
  std::vector<double> outside;
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Clock::now();
    live.round_trip(platform);
    outside.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // The same echo driven by a coroutine on the bridge's runtime, as its
  // callers drive the bridge: its batches in turns with another set of the
  // bridge's, apart from the figures above.
  bench::loopback::WsEcho echo_async(kMessageBytes, live.rt.executor());
  echo_async.run(500, nullptr);
  std::vector<double> bridged, echoed_async;
  for (int i = 0; i < 20; ++i) {
    live.run_calls(platform, kBatch, &bridged);
    echo_async.run(kBatch, &echoed_async);
  }
  const auto raw_async = bench::RoundTrips::of(std::move(echoed_async));
  state.counters["async_ws_us"] = raw_async.mean * 1e6;
  state.counters["x_async_ws"] = bench::RoundTrips::of(std::move(bridged)).mean / raw_async.mean;
  auto r = bench::RoundTrips::of(std::move(each));
  state.counters["p50_us"] = r.p50 * 1e6;
  state.counters["p99_us"] = r.p99 * 1e6;
  state.counters["raw_ws_us"] = raw.mean * 1e6;
  state.counters["raw_ws_p99_us"] = raw.p99 * 1e6;
  state.counters["x_raw_ws"] = r.mean / raw.mean;
  state.counters["p99_x_raw_ws_p99"] = r.p99 / raw.p99;
  state.counters["outside_x_raw_ws"] = bench::RoundTrips::of(std::move(outside)).mean / raw.mean;
  state.counters["x_raw_ws_alone"] = r.mean / alone.mean;
}

void BM_CadToolRoundTripWebSocket(benchmark::State& state) { run_bridge(state, "revit"); }
void BM_CadToolRoundTripLocalSocket(benchmark::State& state) { run_bridge(state, "rhino"); }

BENCHMARK(BM_CadToolRoundTripWebSocket)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CadToolRoundTripLocalSocket)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace
