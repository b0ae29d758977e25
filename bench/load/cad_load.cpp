// Load on the CAD bridge: 32 simulated plug-ins per platform (half over the
// loopback WebSocket, half over the local socket) and 20,000 tool calls kept
// in flight up to the bridge's per-platform limit, with random cancels and
// plug-ins that drop their connection mid-call (replaced at once).
// Every call must end: with the plug-in's result, an error, or
// OUTCOME_UNKNOWN. Prints calls answered, failed, lost, p50/p99 and peak RSS.
//
// Usage: velqor_cad_load [calls] [seed]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "cad/requests.hpp"
#include "cad/start.hpp"
#include "support/free_ports.hpp"
#include "support/sim_cad_plugin.hpp"
#include "support/temp_env.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

using namespace vq;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPluginsPerPlatform = 32;

// What a tool named so does in every plug-in, and how often it is called.
struct ToolKind {
  const char* name;
  test::CadToolScript script;
  int weight;
};

std::vector<ToolKind> tool_kinds() {
  using K = test::CadToolScript::Kind;
  return {
      {"answer", test::CadToolScript::of(K::answer), 60},
      {"slow", test::CadToolScript::of(K::delay, 20ms), 20},
      {"started", test::CadToolScript::of(K::start_then_answer, 30ms), 10},
      {"fail", test::CadToolScript::of(K::error, 5ms), 6},
      {"silent", test::CadToolScript::of(K::never), 2},
      {"drop", test::CadToolScript::of(K::disconnect), 2},
  };
}

struct Fleet {
  explicit Fleet(test::TempEnv& e) : env(e) {}
  test::TempEnv& env;
  std::mutex m;
  std::vector<std::unique_ptr<test::SimCadPlugin>> plugins;
  std::vector<std::string> client_ids;
  std::vector<cad::CadPlatform> platform_of;
  std::vector<bool> over_ws;

  std::unique_ptr<test::SimCadPlugin> connect(cad::CadPlatform p, bool ws, std::string& client_id) {
    auto plugin = ws ? test::SimCadPlugin::connect_ws(env.studio_dir(), p)
                     : test::SimCadPlugin::connect_pipe(env.studio_dir(), p);
    for (auto& k : tool_kinds()) plugin->script_tool(k.name, k.script);
    client_id = plugin->wait_authenticated(10s).value_or("");
    return plugin;
  }
  void connect_all() {
    for (auto p : cad::kCadPlatforms)
      for (int i = 0; i < kPluginsPerPlatform; ++i) {
        std::string id;
        plugins.push_back(connect(p, i % 2 == 0, id));
        client_ids.push_back(id);
        platform_of.push_back(p);
        over_ws.push_back(i % 2 == 0);
      }
  }
  // The client id of a random plug-in of the platform (it may be gone by the
  // time the call is made: the bridge answers that too).
  std::string pick(cad::CadPlatform p, std::mt19937& rng) {
    std::lock_guard l(m);
    std::vector<std::size_t> of;
    for (std::size_t i = 0; i < plugins.size(); ++i)
      if (platform_of[i] == p) of.push_back(i);
    return client_ids[of[std::uniform_int_distribution<std::size_t>(0, of.size() - 1)(rng)]];
  }
  // Plug-ins that dropped their connection come back, as a CAD program's would.
  int replace_closed() {
    int n = 0;
    for (std::size_t i = 0; i < plugins.size(); ++i) {
      if (!plugins[i]->closed()) continue;
      std::string id;
      auto fresh = connect(platform_of[i], over_ws[i], id);
      std::lock_guard l(m);
      plugins[i] = std::move(fresh);
      client_ids[i] = id;
      ++n;
    }
    return n;
  }
};

struct Tally {
  std::atomic<long> launched{0}, answered{0}, failed{0}, outcome_unknown{0}, cancels_sent{0};
  std::mutex m;
  std::vector<double> answered_ms;
  std::map<std::string, long> errors;
};

awaitable<void> one_call(cad::CadBridgePtr bridge, cad::CadPlatform p, Fleet* fleet, unsigned seed, std::string tool,
                         bool cancel,
                         std::chrono::milliseconds cancel_after, std::shared_ptr<Tally> tally,
                         std::shared_ptr<Semaphore> slots) {
  co_await slots->acquire();
  // The plug-in is chosen when the call starts, among those connected then.
  std::mt19937 rng(seed);
  auto client_id = fleet->pick(p, rng);
  auto ex = co_await asio::this_coro::executor;
  auto platform = std::string(cad::cad_platform_name(p));
  auto id = crypto::uuid_v4();
  if (cancel) {
    asio::co_spawn(
        ex,
        [bridge, platform, id, cancel_after, tally]() -> awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, cancel_after);
          co_await t.async_wait(use_awaitable);
          auto op = cad::cancel_pending_cad_tool(bridge, platform, id);
          if (!co_await std::move(op)) ++tally->cancels_sent;
        },
        asio::detached);
  }
  auto start = Clock::now();
  auto call = cad::execute_cad_tool_with_request_id(bridge, platform, client_id, tool, json::object{{"n", 1}}, id, 1);
  auto r = co_await std::move(call);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  slots->release();
  if (r) {
    ++tally->answered;
    std::lock_guard l(tally->m);
    tally->answered_ms.push_back(ms);
    co_return;
  }
  ++tally->failed;
  const auto& text = r.error().text;
  if (text.starts_with(cad::kOutcomeUnknownPrefix)) ++tally->outcome_unknown;
  std::lock_guard l(tally->m);
  // One line per kind of error, not per client id.
  auto kind = text.substr(0, text.find(": ", text.find("not connected")));
  ++tally->errors[kind.substr(0, std::min<std::size_t>(kind.size(), 60))];
}

// Outlives the runtime's last handler.
std::atomic<long> g_ended{0};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  long calls = argc > 1 ? std::atol(argv[1]) : 20000;
  unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 67;
  test::TempEnv env;
  log::Capture quiet;
  Runtime rt{4};
  auto app = std::make_shared<App>(rt.executor());
  cad::CadBridgeOptions o;
  o.port_base = test::free_cad_port_base();
  // A tool's "second" is short so that silent plug-ins time out within the run.
  o.timings.tool_second = 200ms;
  o.timings.cancel_grace = 200ms;
  auto bridge = std::make_shared<cad::CadBridge>(rt.executor(), "load", o);
  asio::co_spawn(rt.executor(), cad::start_cad_bridge(app, bridge), asio::use_future).get();

  Fleet fleet(env);
  fleet.connect_all();
  std::printf("plug-ins: %zu (%d per platform, half over each transport)\n", fleet.plugins.size(),
              kPluginsPerPlatform);

  auto kinds = tool_kinds();
  std::vector<int> weights;
  for (auto& k : kinds) weights.push_back(k.weight);
  std::mt19937 rng(seed);
  std::discrete_distribution<int> pick_tool(weights.begin(), weights.end());
  std::uniform_int_distribution<int> pick_platform(0, static_cast<int>(cad::kCadPlatforms.size()) - 1);
  std::bernoulli_distribution cancel(0.05);
  std::uniform_int_distribution<int> cancel_ms(0, 40);

  auto tally = std::make_shared<Tally>();
  std::map<cad::CadPlatform, std::shared_ptr<Semaphore>> slots;
  for (auto p : cad::kCadPlatforms) slots[p] = std::make_shared<Semaphore>(rt.executor(), cad::kCadPendingPerPlatform);

  auto started = Clock::now();
  for (long i = 0; i < calls; ++i) {
    auto p = cad::kCadPlatforms[static_cast<std::size_t>(pick_platform(rng))];
    auto& kind = kinds[static_cast<std::size_t>(pick_tool(rng))];
    ++tally->launched;
    asio::co_spawn(rt.executor(),
                   one_call(bridge, p, &fleet, static_cast<unsigned>(rng()), kind.name, cancel(rng), std::chrono::milliseconds(cancel_ms(rng)), tally,
                            slots[p]),
                   [](std::exception_ptr) { ++g_ended; });
  }
  // Every call must end; plug-ins that dropped out are replaced meanwhile.
  int replaced = 0;
  auto deadline = Clock::now() + 180s;
  while (g_ended.load() < calls && Clock::now() < deadline) {
    replaced += fleet.replace_closed();
    std::this_thread::sleep_for(50ms);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  long lost = calls - g_ended.load();

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("calls: %ld in %.1f s\n", calls, seconds);
  std::printf("answered: %ld\nfailed: %ld (OUTCOME_UNKNOWN: %ld)\ncancels accepted: %ld\nplug-ins replaced: %d\n",
              tally->answered.load(), tally->failed.load(), tally->outcome_unknown.load(),
              tally->cancels_sent.load(), replaced);
  std::printf("lost: %ld\n", lost);
  {
    std::lock_guard l(tally->m);
    std::printf("answered p50: %.2f ms, p99: %.2f ms\n", percentile(tally->answered_ms, 0.50),
                percentile(tally->answered_ms, 0.99));
    for (auto& [text, n] : tally->errors) std::printf("  error x%ld: %s\n", n, text.c_str());
  }
  std::printf("peak RSS: %.1f MiB (the plug-ins run in this process too)\n", static_cast<double>(ru.ru_maxrss) / 1024);

  std::fflush(stdout);
  // The runtime stops with the plug-ins still connected, as a desktop whose
  // exit ran out of time does.
  rt.stop();
  return lost == 0 ? 0 : 1;
}
