// A long list through the real web view under a private Xvfb: the fake back
// end lists 20,000 workshare projects, each with its own thumbnail, and the
// page opens the workshare screen and walks down the list by keyboard; then,
// in the same web process, the same 20,000 rows as plain HTML are put in the
// page and walked the same way (the baseline).
// Input: throughout each turn a key press is planned every 50 ms and sent to
// the focused element when the page takes it; its latency runs from the
// planned moment to the frame drawn after it was handled, so a page busy for
// a second shows as a second. Figures: the latency's 95th percentile and
// maximum in each turn, the web process's resident memory and its peak.
// Goals: every input answered within 100 ms, the web process under 500 MB.
// The list's answer alone (the command invoked with no screen) is measured
// the same way first: what its delivery to the page costs is not the list's.
#if defined(VELQOR_BENCH_DESKTOP)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>

#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_workshare.hpp"
#include "support/image_fixtures.hpp"
#include "support/memory_probe.hpp"
#include "support/temp_env.hpp"
#include "support/xvfb.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "web_process.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using vq::test::FakeResponse;

// Starts the desktop program on a private display against a fake back end and lets a script inside
// the page measure itself. The script signs in, then runs three turns: the bare answer, the list
// screen and the plain rows. Around each turn it asks for the comments of a made-up project, and
// the back end's handler takes that request as the signal to read the web process's memory.
// Latencies come back in a report file, memory through the marks map, and both are joined after
// the program has been told to stop. This count fills the back end and the script alike; the
// script gives up if the answer holds another number.
constexpr int kProjects = 20'000;
// How long each turn walks the list by keyboard once it is shown.
constexpr int kWalkMs = 8'000;
// Neither goal fails the benchmark: a miss only adds a printed line, and both values go out as
// counters beside the results.
constexpr double kGoalMs = 100;
// Counted in units of 1024 * 1024 bytes like the figures it is compared with, so 500 means
// 524,288,000 bytes.
constexpr double kGoalMb = 500;

// Each probe starts before the work it watches, so opening the screen counts towards the list's
// latencies. A key planned at 1000 ms whose frame comes at 1400 ms counts as 400 ms; the plan then
// moves to 1350, the next key is due at 1400, and the keys missed in between are not made up.
// Marks are awaited, so memory is read before the next step begins. Any exception ends in a report
// holding only "error", which is how the C++ side tells failure from success.
const std::string kScript = R"JS((async () => {
  const v = window.__VELQOR__;
  const report = (r) => v.invoke("plugin:event|emit", { event: "self-test:report", payload: r });
  const mark = (name) => v.invoke("workshare_comments", { projectId: name });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const until = async (what, pick, ms = 300000) => {
    for (const end = performance.now() + ms; performance.now() < end; ) {
      const found = pick();
      if (found) return found;
      await sleep(20);
    }
    const errors = Array.from(document.querySelectorAll(".error-line"), (e) => e.textContent.trim()).filter(Boolean);
    throw new Error("not shown: " + what + (errors.length ? " (page says: " + errors.join(" | ") + ")" : ""));
  };
  const COUNT = __COUNT__, WALK = __WALK__, STEP = 50;
  // A key press planned every STEP ms, sent to the focused element once the
  // page can take it; a page that was busy past the next plan starts anew.
  const probe = () => {
    const latency = [];
    const keys = ["ArrowDown", "ArrowDown", "ArrowDown", "PageDown"];
    let on = true;
    const run = (async () => {
      let planned = performance.now();
      for (let n = 0; on; n++) {
        planned += STEP;
        await sleep(Math.max(0, planned - performance.now()));
        const el = document.activeElement || document.body;
        el.dispatchEvent(new KeyboardEvent("keydown", { key: keys[n % keys.length], bubbles: true, cancelable: true }));
        latency.push([(await frame()) - planned, planned]);
        planned = Math.max(planned, performance.now() - STEP);
      }
    })();
    return async () => {
      on = false;
      await run;
      return latency;
    };
  };
  const position = () => Number(document.activeElement?.closest("[aria-posinset]")?.getAttribute("aria-posinset") ?? 0);
  try {
    await v.invoke("auth_login", { email: "user@example.com", password: "secret-1", remember: false });
    await mark("signed-in");
    const nav = await until("workshare entry", () => document.querySelector('nav button[data-screen="workshare"]'));
    await frame();

    // The list's answer alone, as the core hands it to the page, before any screen reads it.
    await mark("a-start");
    const stopA = probe();
    const ta = performance.now();
    const listed = (await v.invoke("workshare_projects", {}))?.items?.length;
    const answerMs = performance.now() - ta;
    await sleep(500);
    const answerLat = await stopA();
    if (listed !== COUNT) throw new Error("the list's answer holds " + listed);
    await mark("a-end");

    // The workshare screen with its 20,000 projects.
    await mark("v-start");
    const t0 = performance.now();
    const stopV = probe();
    nav.click();
    const s = await until("workshare screen", () => document.querySelector('main.content > section[data-screen="workshare"]:not([hidden])'));
    const rows = () => Array.from(s.querySelectorAll(".ws-list li"));
    await mark("shown");
    const first = await until("project rows", () => s.querySelector(".ws-list li .list-button"));
    const rowsMs = performance.now() - t0;
    await mark("rows");
    // Every row drawn shows its picture (or the wait ends, and the report says how many did).
    const pictured = () => rows().filter((li) => li.querySelector("img.project-thumb")).length;
    const picturesMs = await until("pictures", () => pictured() === rows().length, 60000).then(() => performance.now() - t0, () => -1);
    const picturedRows = pictured(), rowsThen = rows().length;
    first.focus();
    await sleep(WALK);
    const virtual = await stopV();
    const reached = position();
    const drawn = rows().length;
    await mark("v-end");

    // The same rows as plain HTML, in the same page.
    await mark("b-start");
    const t1 = performance.now();
    const stopB = probe();
    const box = document.createElement("div");
    box.style.cssText = "position:fixed;inset:0;overflow:auto;background:#fff;z-index:1000";
    const parts = ['<ul style="list-style:none;margin:0;padding:0">'];
    for (let i = 0; i < COUNT; i++)
      parts.push(`<li aria-posinset="${i + 1}"><button type="button">프로젝트 ${i} <span>2026. 1. ${1 + (i % 28)}. 오전 9:00:00</span></button></li>`);
    box.innerHTML = parts.join("") + "</ul>";
    box.addEventListener("keydown", (e) => {
      let li = e.target.closest("li");
      for (let k = e.key === "PageDown" ? 10 : 1; k > 0 && li?.nextElementSibling; k--) li = li.nextElementSibling;
      li?.querySelector("button").focus();
      e.preventDefault();
    });
    document.body.append(box);
    await frame();
    const plainMs = performance.now() - t1;
    box.querySelector("button").focus();
    await sleep(WALK);
    const baseline = await stopB();
    const plainReached = position();
    await mark("b-end");
    box.remove();
    // Each input's latency, and the three slowest with when they were planned (ms into the turn).
    const turn = (lat, from, after = 0) => ({ ms: lat.map(([ms]) => ms), shown: lat.filter(([, at]) => at - from > after).map(([ms]) => ms), worst: lat.slice().sort((a, b) => b[0] - a[0]).slice(0, 3).map(([ms, at]) => [Math.round(ms), Math.round(at - from)]) });
    report({ virtual: turn(virtual, t0, rowsMs), baseline: turn(baseline, t1), answer: turn(answerLat, ta), answerMs, rowsMs, picturesMs, picturedRows, rowsThen, plainMs, reached, plainReached, drawn });
  } catch (e) {
    report({ error: String(e) });
  }
})();)JS";

// Fills the numbers into a copy of the script, giving "COUNT = 20000, WALK = 8000", so that page
// and back end work from the same constants.
std::string script_text() {
  std::string s = kScript;
  // Replaces the first occurrence only, so a placeholder may stand just once in the script. One
  // that is missing makes find return npos, and replace then throws std::out_of_range.
  auto put = [&s](std::string_view name, const std::string& value) { s.replace(s.find(name), name.size(), value); };
  put("__COUNT__", std::to_string(kProjects));
  put("__WALK__", std::to_string(kWalkMs));
  return s;
}

// The web process's resident bytes when the page marks a moment, and its
// peak since the turn's start mark.
struct Mark {
  // Both in bytes. They stay 0 for a name that was never marked, because looking it up in the map
  // creates an empty entry.
  std::size_t rss = 0, peak = 0;
};

// Takes the sorted value at index p * n, rounded down and held to the last one: of 150 values, p =
// 0.95 gives index 142, and p = 1 gives the maximum. The vector is a copy, so the caller's order
// stays as it was. No values give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The page writes a whole latency without a decimal point, so the array can mix integers and
// fractions; to_number takes both.
std::vector<double> numbers(const vq::json::value& v) {
  std::vector<double> out;
  for (const auto& x : v.as_array()) out.push_back(x.to_number<double>());
  return out;
}

constexpr double kMb = 1024.0 * 1024.0;

// The time reported is the slowest input of the list turn, not how long the run took. Every
// failure marks the benchmark as skipped with an error and returns at once, so no figures come
// from a partial run.
void BM_LongListInput(benchmark::State& state) {
  auto program = vq::test::Xvfb::program();
  if (!program) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  for (auto _ : state) {
    // Declared ahead of the program, so it is destroyed after it and the display outlasts its
    // user. The back end below relies on the same order.
    vq::test::Xvfb x(*program);
    if (!x.ok()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    vq::test::TempEnv env;
    vq::test::FakeBackend backend;
    backend.route("POST", "/analytics/events/batch", FakeResponse::empty(204));
    vq::json::object user{{"id", "u1"}, {"email", "user@example.com"}, {"name", "user"}};
    vq::json::object tokens{{"accessToken", "acc-1"}, {"refreshToken", "ref-1"}, {"expiresIn", 3600}};
    // The answer is fixed and does not depend on what is posted, so the script's made-up account
    // gets in.
    backend.route("POST", "/auth/login", FakeResponse::json(200, vq::json::object{{"user", user}, {"tokens", tokens}}));
    vq::test::FakeWorkshare workshare(backend);
    // Each project its own small picture, so none is shared with another.
    for (int i = 0; i < kProjects; ++i) {
      // The first two channels carry the low and high byte of the index: project 300 gets 44 and
      // 1. That tells up to 65,536 pictures apart; the third channel is a gradient that is the
      // same in all of them.
      auto raster = vq::test::Raster::make(32, 24, 3, 8, [i](std::uint32_t px, std::uint32_t py, unsigned c) {
        return static_cast<std::uint16_t>((c == 0 ? i : c == 1 ? i >> 8 : px * 8 + py) & 0xff);
      });
      // The picture travels inside the list's own answer as a data URL, so drawing it needs no
      // further request, and the answer grows with every thumbnail.
      workshare.add({{"id", "p" + std::to_string(i)},
                     {"name", "프로젝트 " + std::to_string(i)},
                     {"updatedAt", "2026-01-04T08:30:00.000Z"},
                     {"thumbnailUrl", "data:image/png;base64," + vq::base64::encode(vq::test::png_bytes(raster))}});
    }

    std::mutex m;
    std::map<std::string, Mark> marks;
    // Atomic because the route's handler uses them while this function goes on; the marks are
    // guarded by the mutex instead.
    std::atomic<pid_t> studio_pid{0}, web_pid{0};
    // Receives the script's marks. The reply is an empty comment list, so the command succeeds and
    // the script carries on.
    backend.route("GET", "/send-mode/projects/*/comments", [&](const vq::test::RecordedRequest& r) {
      constexpr std::string_view prefix = "/send-mode/projects/";
      // Cuts out what lies between the prefix and the last slash:
      // "/send-mode/projects/v-start/comments" gives "v-start".
      const std::string name = r.path.substr(prefix.size(), r.path.rfind('/') - prefix.size());
      // Looked up at the first mark and then kept, so all readings are of one process. Linux cuts
      // process names to 15 characters, hence the missing last letter.
      if (!web_pid) web_pid = vq::bench::child_named(studio_pid.load(), "WebKitWebProces");
      Mark mark;
      // Has to come before the readings: the peak then covers only the time since this turn's
      // start, and the matching "-end" mark reads it without resetting.
      if (name.ends_with("-start")) vq::test::reset_peak_rss_of(web_pid);
      mark.rss = vq::test::current_rss_bytes_of(web_pid);
      mark.peak = vq::test::peak_rss_bytes_of(web_pid);
      // Shows how far the page has come, which is the first clue when a run stalls.
      std::fprintf(stderr, "[ mark ] %s\n", name.c_str());
      std::lock_guard l(m);
      // Only the "-start" and "-end" entries are read back later.
      marks[name] = mark;
      return FakeResponse::json(200, vq::json::array{});
    });

    auto script = env.root() / "long_list.js";
    vq::test::write_text(script, script_text());
    auto result = env.root() / "self-test.json";
    // The suffix is added to the whole name, giving "self-test.json.report"; it does not replace
    // the extension.
    auto report_file = stdfs::path(result.string() + ".report");
    // Ties the program to this run: the private display, the fake back end, and a session bus
    // address that leads nowhere, so the bus of whoever runs the benchmark stays out of it.
    std::map<std::string, std::optional<std::string>> vars{{"DISPLAY", x.display()},
                                                           {"NO_AT_BRIDGE", "1"},
                                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                                           {"VELQOR_SELF_TEST_RESULT", result.string()},
                                                           {"VELQOR_SELF_TEST_SCRIPT", script.string()},
                                                           {"VELQOR_API_URL", backend.base_url()}};
    auto log = env.root() / "studio.log";
    vq::test::ChildProcess studio(std::string(VELQOR_BINARY_DIR) + "/velqor-studio", {}, vars, log.string());
    // The handler searches for the web process under this pid, so it is set before the wait
    // begins.
    studio_pid = studio.pid();
    std::optional<vq::json::value> r;
    vq::test::wait_until(
        [&] {
          // A file caught half written does not parse, leaves r empty and is read again at the
          // next poll.
          if (stdfs::exists(report_file)) r = vq::json::try_parse(vq::test::read_text(report_file));
          // Also stops when the program has exited, rather than sitting out the full 900 s.
          return r.has_value() || !studio.running();
        },
        900s);
    // Done after success and failure alike, with up to 30 s to end before the log and the marks
    // are read.
    studio.signal(SIGTERM);
    studio.wait(30s);
    // Only a complete report has "virtual". A failed one looks like {"error": "Error: not shown:
    // project rows"} and is passed on as the message, with the program's log on stderr.
    if (!r || !r->is_object() || !r->as_object().contains("virtual")) {
      std::string error = r ? vq::json::write(*r) : "no report from the page";
      std::fprintf(stderr, "%s\n%s\n", error.c_str(), vq::test::read_text(log).c_str());
      state.SkipWithError(error.c_str());
      return;
    }
    const auto virtual_ms = numbers(r->at("virtual").at("ms"));
    const auto baseline_ms = numbers(r->at("baseline").at("ms"));
    std::lock_guard l(m);
    // These references stay valid while the lookups below may add entries, because inserting into
    // a std::map does not move the others.
    const Mark& a_start = marks["a-start"];
    const Mark& a_end = marks["a-end"];
    const Mark& v_start = marks["v-start"];
    const Mark& v_end = marks["v-end"];
    const Mark& b_start = marks["b-start"];
    const Mark& b_end = marks["b-end"];
    const double v_max = percentile(virtual_ms, 1), b_max = percentile(baseline_ms, 1);
    // Pictures after -1 ms means the 60 s wait ran out with some still lacking. The row reached
    // counts from 1 and is 0 if the focus was on no row at the end.
    std::printf("[ list ] %d projects: rows after %.0f ms, their pictures after %.0f ms; %zu inputs, p95 %.0f ms, max %.0f ms; "
                "%lld rows drawn, walked to row %lld; slowest [ms, at ms]: %s\n",
                kProjects, r->at("rowsMs").to_number<double>(), r->at("picturesMs").to_number<double>(), virtual_ms.size(),
                percentile(virtual_ms, 0.95), v_max, r->at("drawn").to_number<long long>(),
                r->at("reached").to_number<long long>(), vq::json::write(r->at("virtual").at("worst")).c_str());
    // This probe ran on for 500 ms after the answer arrived, so a stall just behind the delivery
    // is counted too.
    const auto answer_ms = numbers(r->at("answer").at("ms"));
    std::printf("[ answer ] the list's answer alone reached the page in %.0f ms; inputs meanwhile: max %.0f ms; slowest [ms, at ms]: %s\n",
                r->at("answerMs").to_number<double>(), percentile(answer_ms, 1), vq::json::write(r->at("answer").at("worst")).c_str());
    state.counters["answer_input_max_ms"] = percentile(answer_ms, 1);
    // Leaves out inputs planned before the first row appeared, so the cost of opening the screen
    // shows in the overall maximum but not here.
    std::printf("[ list ] inputs once the rows were drawn: max %.0f ms\n", percentile(numbers(r->at("virtual").at("shown")), 1));
    std::printf("[ list ] when the pictures were awaited: %lld of %lld rows drawn showed theirs\n",
                r->at("picturedRows").to_number<long long>(), r->at("rowsThen").to_number<long long>());
    std::printf("[ plain ] %d rows as HTML: drawn after %.0f ms; %zu inputs, p95 %.0f ms, max %.0f ms; walked to row %lld; "
                "slowest [ms, at ms]: %s\n",
                kProjects, r->at("plainMs").to_number<double>(), baseline_ms.size(), percentile(baseline_ms, 0.95), b_max,
                r->at("plainReached").to_number<long long>(), vq::json::write(r->at("baseline").at("worst")).c_str());
    std::printf("[ web process ] the answer alone: %.0f MB to %.0f MB, peak %.0f MB\n", a_start.rss / kMb, a_end.rss / kMb,
                a_end.peak / kMb);
    // Converted before subtracting: the sizes are unsigned, and a process that shrank from 300 to
    // 280 MB would wrap to a huge number instead of giving -20.
    state.counters["answer_web_growth_mb"] = (static_cast<double>(a_end.rss) - static_cast<double>(a_start.rss)) / kMb;
    // The plain rows lie over the list screen, which is still in the page, so their peak includes
    // it; their growth is counted from the start of their own turn.
    std::printf("[ web process ] before the screen: %.0f MB; list: %.0f MB, peak %.0f MB; plain rows: %.0f MB more, peak %.0f MB\n",
                v_start.rss / kMb, v_end.rss / kMb, v_end.peak / kMb, (static_cast<double>(b_end.rss) - static_cast<double>(b_start.rss)) / kMb, b_end.peak / kMb);
    // The library expects seconds: 84 ms is passed as 0.084 and shown as 84 ms again.
    state.SetIterationTime(v_max / 1000);
    state.counters["list_input_p95_ms"] = percentile(virtual_ms, 0.95);
    // Once the rows are drawn: the walk down the list, its pictures coming.
    state.counters["list_shown_input_max_ms"] = percentile(numbers(r->at("virtual").at("shown")), 1);
    state.counters["list_input_max_ms"] = v_max;
    state.counters["plain_input_p95_ms"] = percentile(baseline_ms, 0.95);
    state.counters["plain_input_max_ms"] = b_max;
    // Above 1 the list's slowest input was slower than that of the plain rows; 0 stands for no
    // baseline to divide by.
    state.counters["input_max_ratio"] = b_max > 0 ? v_max / b_max : 0;
    state.counters["list_web_rss_mb"] = v_end.rss / kMb;
    state.counters["list_web_growth_mb"] = (static_cast<double>(v_end.rss) - static_cast<double>(v_start.rss)) / kMb;
    state.counters["list_web_peak_mb"] = v_end.peak / kMb;
    state.counters["plain_web_peak_mb"] = b_end.peak / kMb;
    state.counters["plain_web_growth_mb"] = (static_cast<double>(b_end.rss) - static_cast<double>(b_start.rss)) / kMb;
    state.counters["goal_ms"] = kGoalMs;
    state.counters["goal_mb"] = kGoalMb;
    // Judges the list turn alone, with the opening of the screen included; the bare answer and the
    // plain rows are not held to the goals.
    if (v_max > kGoalMs || v_end.peak / kMb > kGoalMb)
      std::printf("[ goal ] missed: input max %.0f ms (goal %.0f), web peak %.0f MB (goal %.0f)\n", v_max, kGoalMs,
                  v_end.peak / kMb, kGoalMb);
  }
}
// Manual time makes the library use the latency set above. The fixed single iteration matters
// because so short a time would otherwise make it repeat the whole desktop run to gather enough.
BENCHMARK(BM_LongListInput)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
#endif
