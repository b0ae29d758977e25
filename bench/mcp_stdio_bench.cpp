// MCP stdio round trips: a tools/call of cad_execute_tool from a client over
// stdio, through the control API and the CAD bridge, to a simulated plug-in
// on the bridge's loopback WebSocket that answers at once, set against a raw
// loopback HTTP request plus a raw WebSocket echo ("x_raw_wire", medians);
// and the cold start of --mcp-stdio up to the initialize answer beside a bare
// C++ program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "support/child_process.hpp"
#include "support/control_api_host.hpp"

#include "loopback_baselines.hpp"

namespace {

using namespace vq;
using Clock = std::chrono::steady_clock;
using test::StdioChild;

const char* kInitialize =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
    "\"clientInfo\":{\"name\":\"bench\"}}}";

// One tools/call of cad_execute_tool; its time in µs, or nothing when the
// answer did not come from the plug-in (only its payload carries a requestId).
std::optional<double> tool_call(StdioChild& child, int id) {
  std::string line;
  auto t0 = Clock::now();
  child.write_line("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
                   ",\"method\":\"tools/call\",\"params\":{\"name\":\"cad_execute_tool\",\"arguments\":"
                   "{\"platform\":\"revit\",\"toolName\":\"get-capabilities\"}}}");
  if (!child.read_line(line) || line.find("\"isError\":false") == std::string::npos ||
      line.find("requestId") == std::string::npos)
    return std::nullopt;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// With VELQOR_BENCH_REFERENCE_STUDIO naming another build's executable, that
// one answers a call in each turn too, against the same desktop (a before
// and after under the same load).
void BM_McpToolCallRoundTrip(benchmark::State& state) {
  test::TempEnv env;
  // The plug-in's leg is the WebSocket a CAD program's plug-in uses, the leg
  // the raw echo below stands for; 2000 calls are answered but not kept.
  test::BridgeControlHost host(env, test::BridgeControlHost::PluginLink::WebSocket);
  test::SimCadOptions quick;
  quick.keep_tool_calls = false;
  auto plugin = host.authed_plugin(cad::CadPlatform::revit, quick);
  if (!plugin) {
    state.SkipWithError("the simulated plug-in did not authenticate");
    return;
  }
  StdioChild child(test::studio_executable(), {"--mcp-stdio"});
  std::string line;
  child.write_line(kInitialize);
  child.read_line(line);
  const char* reference = std::getenv("VELQOR_BENCH_REFERENCE_STUDIO");
  std::optional<StdioChild> before;
  if (reference && *reference) {
    before.emplace(reference, std::vector<std::string>{"--mcp-stdio"});
    before->write_line(kInitialize);
    before->read_line(line);
  }
  // The wire beneath one call: a raw loopback HTTP request of the same size
  // on a connection of its own (the stdio client makes one per request) plus
  // a raw WebSocket echo. Taken in batches in turns with the calls' batches,
  // so that both see the same load; and alone beforehand, machine otherwise
  // idle.
  const double http_alone = bench::loopback::http_round_trips(220, 400, true).p50 * 1e6;
  const double ws_alone = bench::loopback::ws_echo_round_trips(220).p50 * 1e6;
  bench::loopback::HttpRequester raw_http(220, 400, true);
  bench::loopback::WsEcho raw_ws(220);
  std::vector<double> us, before_us, http_s, ws_s;
  constexpr int kBatch = 100;
  int id = 1;
  bool before_first = false;  // the two take turns going first
  for (auto _ : state) {
    std::optional<double> t, b;
    if (before && before_first) b = tool_call(*before, id++);
    t = tool_call(child, id++);
    if (before && !before_first) b = tool_call(*before, id++);
    before_first = !before_first;
    if (!t || (before && !b)) {
      state.SkipWithError("tool call failed");
      break;
    }
    us.push_back(*t);
    if (b) before_us.push_back(*b);
    if (us.size() % kBatch == 0) {
      bench::loopback::append_timed([&] { raw_http.once(); }, kBatch, http_s);
      bench::loopback::append_timed([&] { raw_ws.once(); }, kBatch, ws_s);
    }
  }
  if (!us.empty() && !http_s.empty()) {
    const double p50 = median(us);  // leaves `us` sorted
    const double http_us = median(http_s) * 1e6, ws_us = median(ws_s) * 1e6;
    const double wire = http_us + ws_us;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["raw_http_us"] = http_us;
    state.counters["raw_ws_us"] = ws_us;
    state.counters["x_raw_wire"] = p50 / wire;
    state.counters["x_raw_wire_alone"] = p50 / (http_alone + ws_alone);
    // For comparison: the same request on one kept-alive connection.
    auto http_kept = bench::loopback::http_round_trips(220, 400, false);
    state.counters["raw_http_kept_us"] = http_kept.p50 * 1e6;
    state.counters["x_raw_wire_kept"] = p50 / (http_kept.p50 * 1e6 + ws_us);
    if (!before_us.empty()) {
      const double reference_p50 = median(before_us);
      state.counters["reference_p50_us"] = reference_p50;
      state.counters["reference_x_raw_wire"] = reference_p50 / wire;
    }
  }
}
BENCHMARK(BM_McpToolCallRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000);

struct ColdStarts {
  std::vector<double> ms;
  long peak_rss_kib = 0;

  // One start: spawn, the request line, the answer line; then input ends.
  bool run(const std::string& program, const std::vector<std::string>& args) {
    auto t0 = Clock::now();
    StdioChild child(program, args);
    child.write_line(kInitialize);
    std::string line;
    bool answered = child.read_line(line) && line.find("\"result\"") != std::string::npos;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    peak_rss_kib = std::max(peak_rss_kib, child.finish().peak_rss_kib);
    return answered;
  }
  double pct(std::size_t p) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, ms.size() * p / 100)];
  }
};

// From fork/exec to the initialize answer: `velqor-studio --mcp-stdio` against
// a program that links only the C++ runtime and answers the same line with a
// fixed reply, started in turn so both see the same load. With
// VELQOR_BENCH_REFERENCE_STUDIO naming another build's executable, that one
// runs in the same turns (a before and after).
void BM_McpColdStartToInitialize(benchmark::State& state) {
  test::TempEnv env;
  const std::string baseline = std::string(VELQOR_BINARY_DIR) + "/bench/bench_stdio_baseline";
  const char* reference = std::getenv("VELQOR_BENCH_REFERENCE_STUDIO");
  ColdStarts studio, bare, before;
  for (auto _ : state) {
    bool ok = bare.run(baseline, {}) && studio.run(test::studio_executable(), {"--mcp-stdio"});
    if (ok && reference && *reference) ok = before.run(reference, {"--mcp-stdio"});
    if (!ok) {
      state.SkipWithError("a start did not answer initialize");
      return;
    }
  }
  state.counters["studio_p50_ms"] = studio.pct(50);
  state.counters["studio_p90_ms"] = studio.pct(90);
  state.counters["baseline_p50_ms"] = bare.pct(50);
  state.counters["baseline_p90_ms"] = bare.pct(90);
  const double ratio = studio.pct(50) / bare.pct(50);
  state.counters["ratio_p50"] = ratio;
  state.counters["ratio_p90"] = studio.pct(90) / bare.pct(90);
  state.counters["studio_peak_rss_mib"] = studio.peak_rss_kib / 1024.0;
  if (!before.ms.empty()) {
    state.counters["reference_p50_ms"] = before.pct(50);
    state.counters["reference_p90_ms"] = before.pct(90);
    state.counters["reference_ratio_p50"] = before.pct(50) / bare.pct(50);
    state.counters["reference_peak_rss_mib"] = before.peak_rss_kib / 1024.0;
  }
  if (ratio > 3) state.SkipWithError("the stdio start takes more than 3 times the baseline's");
  else if (studio.peak_rss_kib > 20 * 1024) state.SkipWithError("the stdio start's peak RSS exceeds 20 MiB");
}
BENCHMARK(BM_McpColdStartToInitialize)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace
