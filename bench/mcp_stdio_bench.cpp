// MCP stdio round trips: a tools/call of cad_execute_tool from a client over
// stdio, through the control API, to a plug-in stand-in that answers at once;
// and the cold start of --mcp-stdio up to the initialize answer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "mcp_control/server.hpp"
#include "support/temp_env.hpp"

extern char** environ;

namespace {

using namespace vq;
using Clock = std::chrono::steady_clock;

std::string studio() { return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velqor-studio").string(); }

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
    auto exe = studio();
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
  env.set("VELQOR_MCP_CONTROL", std::nullopt);
  Runtime rt(4);
  mcp_control::ControlServices s;
  s.access_token = []() -> awaitable<std::optional<std::string>> { co_return std::string("t"); };
  s.execute_tool = [](std::string, std::optional<std::string>, std::string tool, json::object,
                      std::chrono::seconds) -> awaitable<mcp_control::CadResult> {
    co_return json::value(json::object{{"success", true}, {"result", tool}});
  };
  mcp_control::spawn_control_api_server(rt.executor(), "0.1.39", std::move(s), mcp_control::McpScriptGate::load(),
                                        std::make_shared<mcp_control::McpLiveClients>());
  while (!std::filesystem::exists(env.studio_dir() / "mcp-control.json"))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
    if (!child.read_line(line) || line.find("\"isError\":false") == std::string::npos) {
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
}
BENCHMARK(BM_McpColdStartToInitialize)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
