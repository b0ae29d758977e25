// Load on the listeners: N idle and N squatting connections (half a request,
// opened again as soon as they are cut) on the control API and on a CAD
// port, held by child processes, while a simulated plug-in connects to that
// port and a tool runs through the control API. Reports the plug-in's connect
// time (connect, upgrade, "auth:success") under load as a ratio of its time
// on the idle port, measured in this same run (goal: at most 2 at N = 10,000).
//
// Usage: velqor_listen_load [N] [samples]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/control_api_host.hpp"
#include "support/held_connections.hpp"
#include "support/sim_cad_plugin.hpp"
#include "support/temp_env.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

using namespace vq;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPlatform = cad::CadPlatform::autocad;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

struct Samples {
  std::vector<double> connect_ms;
  std::vector<double> tool_ms;
  int failed_connects = 0;
  int failed_tools = 0;
};

// A fresh plug-in connects and authenticates; then one tool runs through the
// control API on it.
void sample(const test::TempEnv& env, const test::ControlEndpoint& control, int n, Samples& out) {
  const std::string body = "{\"platform\":\"autocad\",\"toolName\":\"get-capabilities\"}";
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto plugin = test::SimCadPlugin::connect_ws(env.studio_dir(), kPlatform);
    bool in = plugin->wait_authenticated(10s).has_value();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!in) {
      ++out.failed_connects;
      continue;
    }
    out.connect_ms.push_back(ms);
    plugin->script_tool("get-capabilities", test::CadToolScript{}.with_result(json::object{{"success", true}}));
    start = Clock::now();
    auto r = control.send("POST", "/cad/execute-tool", body);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (r.status == 200) out.tool_ms.push_back(ms);
    else ++out.failed_tools;
  }
}

std::uint16_t port_of_endpoint(const std::string& endpoint) {
  return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 10000;
  int samples = argc > 2 ? std::atoi(argv[2]) : 30;

  // Each holder is a child with its own descriptor table; it raises its limit
  // to the hard one, and so does this process.
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  const long room = static_cast<long>(r.rlim_max) - 64;
  if (n > room) {
    std::printf("N lowered from %ld to %ld: the hard descriptor limit is %llu per holding process\n", n, room,
                static_cast<unsigned long long>(r.rlim_max));
    n = room;
  }

  test::TempEnv env;
  log::Capture quiet;
  test::BridgeControlHost host(env, test::BridgeControlHost::PluginLink::WebSocket);
  const auto& control = host.control();
  auto bridge = json::parse(*fs::read_file(env.studio_dir() / "bridge.json"));
  auto cad_port = static_cast<std::uint16_t>(bridge.at("ports").at(cad::cad_platform_name(kPlatform)).to_number<int>());
  auto control_port = port_of_endpoint(control.endpoint);

  Samples idle;
  sample(env, control, samples, idle);

  const auto count = static_cast<std::size_t>(n);
  auto started = Clock::now();
  std::vector<std::unique_ptr<test::HeldConnections>> holders;
  holders.push_back(std::make_unique<test::HeldConnections>(test::HeldTarget{control_port, {}},
                                                            test::HeldOptions{count, "", false}));
  holders.push_back(std::make_unique<test::HeldConnections>(test::HeldTarget{control_port, {}},
                                                            test::HeldOptions{count, "GET /health HT", true}));
  holders.push_back(
      std::make_unique<test::HeldConnections>(test::HeldTarget{cad_port, {}}, test::HeldOptions{count, "", false}));
  holders.push_back(std::make_unique<test::HeldConnections>(test::HeldTarget{cad_port, {}},
                                                            test::HeldOptions{count, "GET / HT", true}));
  bool all_opened = true;
  for (auto& h : holders) all_opened = h->wait_opened(120s) && all_opened;
  double opening_s = std::chrono::duration<double>(Clock::now() - started).count();

  Samples loaded;
  auto health_start = Clock::now();
  auto health = control.send("GET", "/health");
  double health_ms = std::chrono::duration<double, std::milli>(Clock::now() - health_start).count();
  sample(env, control, samples, loaded);

  const char* names[] = {"control API, idle", "control API, squatting", "CAD port, idle", "CAD port, squatting"};
  std::printf("N = %ld per kind and listener (%ld connections), opened in %.1f s%s\n", n, 4 * n, opening_s,
              all_opened ? "" : " (not all could be opened)");
  for (std::size_t i = 0; i < holders.size(); ++i)
    std::printf("  %-24s opened %ld, cut by the server %ld, open now %ld\n", names[i], holders[i]->opened(),
                holders[i]->cut(), holders[i]->open_now());
  std::printf("/health under load: HTTP %ld in %.1f ms\n", health.status, health_ms);
  auto line = [](const char* what, const Samples& s) {
    std::printf("%s: connect p50 %.2f ms, p90 %.2f ms (%zu in, %d failed); tool p50 %.2f ms (%zu ran, %d failed)\n",
                what, median(s.connect_ms), percentile(s.connect_ms, 0.9), s.connect_ms.size(), s.failed_connects,
                median(s.tool_ms), s.tool_ms.size(), s.failed_tools);
  };
  line("idle port", idle);
  line("under load", loaded);
  double ratio = median(idle.connect_ms) > 0 ? median(loaded.connect_ms) / median(idle.connect_ms) : 0;
  std::printf("plug-in connect time ratio (under load / idle, p50): %.2f (goal <= 2)\n", ratio);
  std::fflush(stdout);
  holders.clear();
  bool ok = loaded.failed_connects == 0 && loaded.failed_tools == 0 && health.status == 200;
  return ok ? 0 : 1;
}
