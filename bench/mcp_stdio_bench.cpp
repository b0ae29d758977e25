// MCP stdio round trips: a tools/call of cad_execute_tool from a client over
// stdio, through the control API and the CAD bridge, to a simulated plug-in
// that answers at once; and the cold start of --mcp-stdio up to the
// initialize answer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/child_process.hpp"
#include "support/control_api_host.hpp"

extern char** environ;

namespace {

using namespace vq;
using Clock = std::chrono::steady_clock;


// A child with its standard input and output as pipes.
struct StdioChild {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;

  StdioChild() {
    int a[2], b[2];
    if (::pipe(a) || ::pipe(b)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, a[0], 0);
    posix_spawn_file_actions_adddup2(&fa, b[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, a[1]);
    posix_spawn_file_actions_addclose(&fa, b[0]);
    auto exe = test::studio_executable();
    char* argv[] = {exe.data(), const_cast<char*>("--mcp-stdio"), nullptr};
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(a[0]);
    ::close(b[1]);
    in = a[1];
    out = b[0];
  }
  ~StdioChild() {
    if (in >= 0) ::close(in);
    std::string rest;
    while (read_line(rest)) {
    }
    ::close(out);
    int st;
    ::waitpid(pid, &st, 0);
  }
  void write_line(const std::string& s) {
    std::string l = s + "\n";
    for (std::size_t done = 0; done < l.size();) {
      auto n = ::write(in, l.data() + done, l.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<std::size_t>(n);
    }
  }
  bool read_line(std::string& line) {
    for (;;) {
      auto lf = pending.find('\n');
      if (lf != std::string::npos) {
        line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return true;
      }
      char buf[65536];
      auto n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
};

const char* kInitialize =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
    "\"clientInfo\":{\"name\":\"bench\"}}}";

void BM_McpToolCallRoundTrip(benchmark::State& state) {
  test::TempEnv env;
  test::BridgeControlHost host(env);
  auto plugin = host.authed_plugin(cad::CadPlatform::revit);
  if (!plugin) {
    state.SkipWithError("the simulated plug-in did not authenticate");
    return;
  }
  StdioChild child;
  std::string line;
  child.write_line(kInitialize);
  child.read_line(line);
  std::vector<double> us;
  int id = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    child.write_line("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id++) +
                     ",\"method\":\"tools/call\",\"params\":{\"name\":\"cad_execute_tool\",\"arguments\":"
                     "{\"platform\":\"revit\",\"toolName\":\"get-capabilities\"}}}");
    // The answer must come from the plug-in: only its payload carries a requestId.
    if (!child.read_line(line) || line.find("\"isError\":false") == std::string::npos ||
        line.find("requestId") == std::string::npos) {
      state.SkipWithError("tool call failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_McpToolCallRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_McpColdStartToInitialize(benchmark::State& state) {
  test::TempEnv env;
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    StdioChild child;
    child.write_line(kInitialize);
    std::string line;
    child.read_line(line);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}
BENCHMARK(BM_McpColdStartToInitialize)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
