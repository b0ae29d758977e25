// The hand-over of a large answer to the page, through the real web view
// under a private Xvfb: the page reads a 256 MiB artifact through the byte
// channel as bytes (`workshare_artifact_bytes`, an ArrayBuffer of the
// answer's length) and as text (`workshare_artifact_json`, the same body as
// one string), and, in the same studio and turn by turn, fetches 256 MiB
// from the app's scheme as one plain resource (the benchmark's build of the
// desktop module serves it). Figures: the page's time, the web process's CPU
// time, the studio's peak resident growth over the body. Goals: bytes in at
// most 1.5x the baseline's time, web CPU <= 2x the baseline's; text in at
// most 1.2x the bytes' time; studio peak <= 1.1x the body for both.
#if defined(VELQOR_BENCH_DESKTOP) && defined(VELQOR_BENCH_DESKTOP_MODULE)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "app/shell/config.hpp"
#include "web_process.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/memory_probe.hpp"
#include "support/temp_env.hpp"
#include "support/xvfb.hpp"
#include "util/json.hpp"

namespace {

using vq::bench::child_named;
using vq::bench::cpu_seconds_of;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using vq::test::FakeResponse;

constexpr std::uint64_t kBody = std::uint64_t{256} << 20;
constexpr int kRounds = 3;

// Taken by the back end when the page marks the start and the end of a
// transfer: the page waits for the mark's answer, so a start is taken before
// the transfer begins and an end after it is over.
struct Mark {
  double web_cpu = 0, studio_cpu = 0;
  std::size_t studio_rss = 0, studio_peak = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

const std::string kScript = R"JS((async () => {
  const v = window.__VELQOR__;
  const report = (r) => v.invoke("plugin:event|emit", { event: "self-test:report", payload: r });
  const body = __BODY__, rounds = __ROUNDS__;
  const mark = (name) => v.invoke("workshare_comments", { projectId: name });
  const check = (b) => {
    if (typeof b === "string") {
      if (b.length !== body || b[0] !== " " || b[body - 1] !== " ") throw new Error("wrong text: " + b.length);
      return;
    }
    if (!(b instanceof ArrayBuffer) || b.byteLength !== body) throw new Error("wrong answer: " + (b && b.byteLength));
    const a = new Uint8Array(b);
    if (a[0] !== 32 || a[body - 1] !== 32) throw new Error("wrong bytes");
  };
  const timed = async (name, read) => {
    await mark(name + "-start");
    const t0 = performance.now();
    const b = await read();
    const ms = performance.now() - t0;
    await mark(name + "-end");
    check(b);
    return ms;
  };
  const channel = () => v.invoke("workshare_artifact_bytes", { artifactId: "big" });
  const text = () => v.invoke("workshare_artifact_json", { artifactId: "big" });
  const plain = () => fetch(__ORIGIN__ + "/__baseline/" + body).then((r) => {
    if (!r.ok) throw new Error("baseline: HTTP " + r.status);
    return r.arrayBuffer();
  });
  try {
    await v.invoke("auth_login", { email: "user@example.com", password: "secret-1", remember: false });
    // The first read downloads and stores the artifact; the measured ones
    // come from the cache, as a second look at a version does.
    check(await channel());
    // Each round in another order, so that none of the three always comes first.
    const kinds = [["channel", "c", channel], ["text", "t", text], ["baseline", "p", plain]];
    const out = [];
    for (let k = 0; k < rounds; k++) {
      const r = {};
      for (let i = 0; i < kinds.length; i++) {
        const [name, tag, read] = kinds[(i + k) % kinds.length];
        r[name] = await timed(tag + k, read);
      }
      out.push(r);
    }
    report({ rounds: out });
  } catch (e) {
    report({ error: String(e) });
  }
})();)JS";

std::string script_text() {
  std::string s = kScript;
  auto put = [&s](std::string_view name, const std::string& value) { s.replace(s.find(name), name.size(), value); };
  put("__BODY__", std::to_string(kBody));
  put("__ROUNDS__", std::to_string(kRounds));
  std::string origin;
  vq::json::write_string(origin, std::string(vq::shell::kAppOrigin));
  put("__ORIGIN__", origin);
  return s;
}

void BM_ByteAnswerHandOver(benchmark::State& state) {
  auto program = vq::test::Xvfb::program();
  if (!program) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  for (auto _ : state) {
    vq::test::Xvfb x(*program);
    if (!x.ok()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    vq::test::TempEnv env;
    // The studio executable beside the benchmark's build of the desktop module.
    auto dir = env.root() / "studio";
    auto exe = vq::test::executable_alone(std::string(VELQOR_BINARY_DIR) + "/velqor-studio", dir);
    stdfs::create_symlink(VELQOR_BENCH_DESKTOP_MODULE, dir / "velqor_desktop.so");

    vq::test::FakeBackend backend;
    backend.route("POST", "/analytics/events/batch", FakeResponse::empty(204));
    vq::json::object user{{"id", "u1"}, {"email", "user@example.com"}, {"name", "user"}};
    vq::json::object tokens{{"accessToken", "acc-1"}, {"refreshToken", "ref-1"}, {"expiresIn", 3600}};
    backend.route("POST", "/auth/login",
                  FakeResponse::json(200, vq::json::object{{"user", user}, {"tokens", tokens}}));
    FakeResponse artifact;
    artifact.headers = {{"Content-Type", "application/octet-stream"}};
    artifact.generated = kBody;
    artifact.declared_length = kBody;
    backend.route("GET", "/send-mode/artifacts/big/download", artifact);

    std::mutex m;
    std::map<std::string, Mark> marks;
    std::atomic<pid_t> studio_pid{0}, web_pid{0};
    backend.route("GET", "/send-mode/projects/*/comments", [&](const vq::test::RecordedRequest& r) {
      const std::string name = r.path.substr(std::string("/send-mode/projects/").size(),
                                             r.path.rfind('/') - std::string("/send-mode/projects/").size());
      const pid_t studio = studio_pid.load();
      if (!web_pid) web_pid = child_named(studio, "WebKitWebProces");
      Mark mark;
      if (name.ends_with("-start")) vq::test::reset_peak_rss_of(studio);
      mark.studio_rss = vq::test::current_rss_bytes_of(studio);
      mark.studio_peak = vq::test::peak_rss_bytes_of(studio);
      mark.studio_cpu = cpu_seconds_of(studio);
      mark.web_cpu = web_pid ? cpu_seconds_of(web_pid) : 0;
      std::lock_guard l(m);
      marks[name] = mark;
      return FakeResponse::json(200, vq::json::array{});
    });

    auto script = env.root() / "handover.js";
    vq::test::write_text(script, script_text());
    auto result = env.root() / "self-test.json";
    auto report_file = stdfs::path(result.string() + ".report");
    std::map<std::string, std::optional<std::string>> vars{{"DISPLAY", x.display()},
                                                           {"NO_AT_BRIDGE", "1"},
                                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                                           {"VELQOR_SELF_TEST_RESULT", result.string()},
                                                           {"VELQOR_SELF_TEST_SCRIPT", script.string()},
                                                           {"VELQOR_API_URL", backend.base_url()}};
    auto log = env.root() / "studio.log";
    vq::test::ChildProcess studio(exe, {}, vars, log.string());
    studio_pid = studio.pid();
    std::optional<vq::json::value> r;
    vq::test::wait_until(
        [&] {
          if (stdfs::exists(report_file)) r = vq::json::try_parse(vq::test::read_text(report_file));
          return r.has_value() || !studio.running();
        },
        600s);
    studio.signal(SIGTERM);
    studio.wait(30s);
    if (!r || !r->is_object() || !r->as_object().contains("rounds")) {
      std::string error = r ? vq::json::write(*r) : "no report from the page";
      std::fprintf(stderr, "%s\n%s\n", error.c_str(), vq::test::read_text(log).c_str());
      state.SkipWithError(error.c_str());
      return;
    }
    std::vector<double> ms[3], cpu[3], peak[3];
    const char* kinds[3] = {"c", "p", "t"};
    const char* names[3] = {"channel", "baseline", "text"};
    const auto& rounds = r->at("rounds").as_array();
    std::lock_guard l(m);
    for (std::size_t k = 0; k < rounds.size(); ++k) {
      for (int i = 0; i < 3; ++i) {
        const std::string name = kinds[i] + std::to_string(k);
        const Mark& a = marks[name + "-start"];
        const Mark& b = marks[name + "-end"];
        ms[i].push_back(rounds[k].at(names[i]).to_number<double>());
        cpu[i].push_back(b.web_cpu - a.web_cpu);
        peak[i].push_back((static_cast<double>(b.studio_peak) - static_cast<double>(a.studio_rss)) / kBody);
        std::printf("[ round %zu ] %-8s %7.0f ms  web CPU %5.2f s  studio CPU %5.2f s  studio peak %.2fx the body\n", k,
                    names[i], ms[i].back(), cpu[i].back(), b.studio_cpu - a.studio_cpu, peak[i].back());
      }
    }
    state.SetIterationTime(median(ms[0]) / 1000);
    state.counters["channel_ms"] = median(ms[0]);
    state.counters["baseline_ms"] = median(ms[1]);
    state.counters["time_ratio"] = median(ms[0]) / median(ms[1]);
    state.counters["channel_web_cpu_s"] = median(cpu[0]);
    state.counters["baseline_web_cpu_s"] = median(cpu[1]);
    state.counters["web_cpu_ratio"] = median(cpu[1]) > 0 ? median(cpu[0]) / median(cpu[1]) : 0;
    state.counters["studio_peak_x_body"] = *std::max_element(peak[0].begin(), peak[0].end());
    state.counters["baseline_studio_peak_x_body"] = *std::max_element(peak[1].begin(), peak[1].end());
    // The text answer beside the bytes answer of the same body.
    state.counters["text_ms"] = median(ms[2]);
    state.counters["text_to_bytes_time_ratio"] = median(ms[2]) / median(ms[0]);
    state.counters["text_web_cpu_s"] = median(cpu[2]);
    state.counters["text_studio_peak_x_body"] = *std::max_element(peak[2].begin(), peak[2].end());
  }
}
BENCHMARK(BM_ByteAnswerHandOver)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
#endif
