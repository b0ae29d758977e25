// The front end as shipped: the size of what the first page loads against
// the whole embedded front end, and the time from process start to the
// page's first paint beside the time to map an empty GTK window.
#ifdef VELQOR_BENCH_DESKTOP
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>

#include "app/shell/assets.hpp"
#include "support/child_process.hpp"
#include "support/temp_env.hpp"
#include "support/xvfb.hpp"
#include "util/json.hpp"

namespace vq::shell {
// Declared by hand, so it must keep matching the definition it links to.
AssetTable embedded_asset_table();
}

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Only the ending counts: "/assets/a.js" is code, "/assets/a.js.map" is not.
bool is_code(std::string_view key) { return key.ends_with(".js") || key.ends_with(".css"); }

// Stored (Brotli) bytes of the scripts and styles the first page names,
// against every script and style and against the whole store.
void BM_FrontEndInitialSize(benchmark::State& state) {
  // The table gives the stored length of each file, while the store built from it gives the page's
  // text to search.
  const vq::shell::AssetTable table = vq::shell::embedded_asset_table();
  const vq::shell::AssetStore store(table);
  auto page = store.get("/index.html");
  if (!page) {
    state.SkipWithError("no /index.html in the embedded front end");
    return;
  }
  std::set<std::string> initial;
  // Captures double-quoted paths under /assets/ only: src="/assets/a.js" yields "/assets/a.js".
  // Scripts that those scripts import in turn are not counted unless the page names them too.
  static const std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  for (auto it = std::sregex_iterator(page->begin(), page->end(), ref); it != std::sregex_iterator(); ++it)
    if (is_code((*it)[1].str())) initial.insert((*it)[1].str());
  double initial_bytes = 0, code_bytes = 0, all_bytes = 0;
  for (auto _ : state) {
    // Reset on every pass, so the totals describe one front end however many iterations run.
    initial_bytes = code_bytes = all_bytes = 0;
    for (const auto& e : table.slots) {
      all_bytes += e.length;
      if (is_code(e.key)) code_bytes += e.length;
      // An exact match, so table keys need the same leading "/assets/" as the paths in the page.
      if (initial.count(std::string(e.key))) initial_bytes += e.length;
    }
    benchmark::DoNotOptimize(initial_bytes);
  }
  state.counters["initial_kb"] = initial_bytes / 1024;
  state.counters["all_code_kb"] = code_bytes / 1024;
  state.counters["all_assets_kb"] = all_bytes / 1024;
  // For example, 60 KB named by the page out of 240 KB of code gives 0.25; a store without code
  // gives 0 instead of a division by zero.
  state.counters["initial_share"] = code_bytes ? initial_bytes / code_bytes : 0;
  state.counters["goal_kb"] = 80;
  // The limit is 81920 bytes, and exactly that much still passes. The counters are already set
  // when the run is marked as failed.
  if (initial_bytes > 80 * 1024) state.SkipWithError("the initial scripts and styles exceed 80 KB");
}
// The sums do not vary between passes, so one is enough.
BENCHMARK(BM_FrontEndInitialSize)->Iterations(1);

// Wall-clock time since the epoch, because it is subtracted from times taken in other processes;
// performance.timeOrigin in the page counts from the same epoch. A steady clock would not share
// that origin, but a clock adjustment during a run does shift the result.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reports the first contentful paint as wall-clock milliseconds.
constexpr const char* kPaintScript = R"JS((async () => {
  const v = window.__VELQOR__;
  for (let i = 0; i < 600; i++) {
    const p = performance.getEntriesByName("first-contentful-paint")[0];
    if (p) {
      await v.invoke("plugin:event|emit", { event: "self-test:report", payload: { paint: performance.timeOrigin + p.startTime } });
      return;
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  await v.invoke("plugin:event|emit", { event: "self-test:report", payload: { error: "no first paint" } });
})();)JS";

// One start of `studio` in fresh folders: milliseconds from spawn to first paint.
std::optional<double> studio_first_paint(const std::string& studio_path, const std::string& display,
                                         std::string& error) {
  // Declared before the child process, so the folder outlives it.
  vq::test::TempEnv env;
  auto script = env.root() / "paint.js";
  vq::test::write_text(script, kPaintScript);
  auto result = env.root() / "self-test.json";
  auto report = stdfs::path(result.string() + ".report");
  std::map<std::string, std::optional<std::string>> vars{{"DISPLAY", display},
                                                         {"NO_AT_BRIDGE", "1"},
                                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                                         {"VELQOR_SELF_TEST_RESULT", result.string()},
                                                         {"VELQOR_SELF_TEST_SCRIPT", script.string()}};
  // Taken before the spawn, so process creation is part of the figure.
  double start = now_ms();
  vq::test::ChildProcess studio(studio_path, {}, vars, (env.root() / "log").string());
  std::optional<vq::json::value> r;
  // Polls until the report parses, so one that is still incomplete is simply read again. An early
  // exit of the studio ends the wait too. The page script gives up after 600 tries 20 ms apart,
  // about 12 s plus overhead, so its own error normally arrives well within the 90 s.
  vq::test::wait_until(
      [&] {
        if (stdfs::exists(report)) r = vq::json::try_parse(vq::test::read_text(report));
        return r.has_value() || !studio.running();
      },
      90s);
  studio.signal(SIGTERM);
  studio.wait(30s);
  // The script's error payload is an object without "paint", so its text is passed on as the
  // error.
  if (!r || !r->is_object() || !r->as_object().contains("paint")) {
    error = r ? vq::json::write(*r) : "the studio reported no paint";
    return std::nullopt;
  }
  // Both are epoch milliseconds: with a start of 1000000, a timeOrigin of 1000400 and a startTime
  // of 250, the result is 650.
  return r->at("paint").to_number<double>() - start;
}

std::optional<double> empty_window_map(std::string& error) {
  double start = now_ms();
  auto r = vq::test::run_child({std::string(VELQOR_BINARY_DIR) + "/bench/bench_empty_window"}, "");
  if (r.exit_code != 0) {
    error = "the empty window did not map: " + r.err;
    return std::nullopt;
  }
  // The program's output must be the epoch time in milliseconds at which its window was mapped;
  // text that is not a number makes stod throw.
  return std::stod(r.out) - start;
}

void BM_StartupToFirstPaint(benchmark::State& state) {
  auto program = vq::test::Xvfb::program();
  if (!program) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  vq::test::Xvfb x(*program);
  if (!x.ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  vq::test::TempEnv display_env;
  // empty_window_map passes no display itself, so it relies on this setting, whereas
  // studio_first_paint is handed the display.
  display_env.set("DISPLAY", x.display());
  // Another build's executable (a before and after) runs in the same turns.
  const char* reference = std::getenv("VELQOR_BENCH_REFERENCE_STUDIO");
  // An unset or empty variable turns the comparison off.
  const bool compare = reference && *reference;
  double studio_total = 0, window_total = 0, reference_total = 0;
  for (auto _ : state) {
    std::string error;
    auto window = empty_window_map(error);
    // Runs only if the window was mapped, so error still holds the first failure when it is
    // reported below.
    auto studio = window ? studio_first_paint(std::string(VELQOR_BINARY_DIR) + "/velqor-studio", x.display(), error)
                         : std::nullopt;
    // Without a comparison a zero stands in, so the check below fails only on a real failure.
    auto before = studio && compare ? studio_first_paint(reference, x.display(), error) : std::optional<double>(0);
    if (!window || !studio || !before) {
      state.SkipWithError(error.c_str());
      return;
    }
    window_total += *window;
    studio_total += *studio;
    reference_total += *before;
    // Manual time is in seconds, and leaves out shutting the studio down and the other starts of
    // this turn.
    state.SetIterationTime(*studio / 1000);
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["first_paint_ms"] = studio_total / n;
  state.counters["empty_window_ms"] = window_total / n;
  // Both totals cover the same turns, so their ratio equals the ratio of the means.
  state.counters["ratio"] = window_total ? studio_total / window_total : 0;
  if (compare) state.counters["reference_first_paint_ms"] = reference_total / n;
}
BENCHMARK(BM_StartupToFirstPaint)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
#endif
