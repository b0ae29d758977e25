// The agent's canvas through the real web view under a private Xvfb: the
// simulated plug-in reports 5,000 layers of its open drawing, whose draft
// holds 512 component cards. Each turn the panel reads the drawing again
// ("다시 읽기") and draws it; in the same web process, as the baseline, the
// page reads the same answer itself (the core's reading of the plug-in's
// listing) and puts the same 5,000 layers and 512 cards into the page as
// plain HTML rows. Both are timed to the frame after the rows are in.
// Then, with 1,024 layers picked, a press of "실행" is timed: everything it
// does before it hands the run to the core, the run's canvasContext built
// from the 5,000 layers and 512 cards included.
// Goals: the panel's draw at most 2x the plain rows'; the press under 10 ms.
#if defined(VELQOR_BENCH_DESKTOP)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>

#include <fmt/format.h>

#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/model_answers.hpp"
#include "support/sim_cad_plugin.hpp"
#include "support/temp_env.hpp"
#include "support/xvfb.hpp"
#include "util/json.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using vq::test::FakeResponse;

// The script gets this number too. Its cards take ten layers each, 5,120 in all, so the script
// wraps the numbering at 5,000: cards 500 to 511 name L-0000 to L-0119 again.
constexpr int kLayers = 5'000;
constexpr int kCards = 512;
// The script makes this many panel and plain measurements and then this many presses. An odd
// number makes each median a time that was really measured. The script swaps which of the two goes
// first in each round, so neither always runs in the state the other left behind.
constexpr int kRounds = 5;
constexpr double kGoalRatio = 2.0;
// Held against the slowest press and not the median, so a single slow press misses the goal.
constexpr double kGoalPressMs = 10.0;

// Takes its own copy, so sorting leaves the caller's measurements in round order. {3, 1, 2} gives
// 2, an even count such as {4, 1, 2, 3} gives the mean of the middle two, 2.5, and an empty list
// gives 0 instead of reading out of range.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The script's `reads` must stay in step with the plug-in's count of listings: opening the screen,
// each panel round and each plain round add one. If they drifted apart, panel() would wait for a
// prefix that never comes, and as that wait has no time limit of its own, only the limit on the
// C++ side would end it. The observer is set before the click so that no drawing is missed. A
// failure is reported as an object with `error` and no `rounds`. The JS delimiter is needed
// because the script itself contains a closing parenthesis followed by a quote.
const std::string kScript = R"JS((async () => {
  const v = window.__VELQOR__;
  const report = (r) => v.invoke("plugin:event|emit", { event: "self-test:report", payload: r });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const until = async (what, pick, ms = 300000) => {
    for (const end = performance.now() + ms; performance.now() < end; ) {
      const found = await pick();
      if (found) return found;
      await sleep(20);
    }
    const errors = Array.from(document.querySelectorAll(".error-line"), (e) => e.textContent.trim()).filter(Boolean);
    throw new Error("not shown: " + what + (errors.length ? " (page says: " + errors.join(" | ") + ")" : ""));
  };
  const LAYERS = __LAYERS__, CARDS = __CARDS__, ROUNDS = __ROUNDS__;
  // Every reading of the layers answers names of its own: the n-th begins "R<n>-".
  let reads = 0;
  try {
    await v.invoke("auth_login", { email: "user@example.com", password: "secret-1", remember: false });
    const c = await until("the drawing", async () => {
      const x = (await v.invoke("cad_get_status", {})).autocad?.connections?.[0];
      return x?.documentKey ? x : null;
    });
    const documentId = `autocad-${c.documentIdentityKind}-${c.documentKey}`;
    // The drawing's draft holds 512 cards of ten layers each.
    const cards = Array.from({ length: CARDS }, (_, i) => ({
      id: `card-${i}`,
      name: `카드 ${i + 1}`,
      layers: Array.from({ length: 10 }, (_, k) => `L-${String((i * 10 + k) % LAYERS).padStart(4, "0")}`),
      buckets: [],
    }));
    await v.invoke("software_sessions_open_scope", { documentId, platform: "autocad" });
    await v.invoke("software_sessions_save_draft", {
      input: { documentId, sessionId: null, name: "작업 초안", baseSessionId: null, expectedRevision: 0,
        payload: { schemaVersion: 1, request: "", runs: [], droppedRuns: 0, namedSessionId: null, platform: "autocad", clientId: c.clientId,
          drawingContext: { documentName: c.documentName ?? null, documentPath: c.documentPath ?? null },
          canvas: { cards, selectedLayers: [], selectedBuckets: [] } } },
    });

    document.querySelector('nav button[data-screen="agent"]').click();
    const s = await until("agent screen", () => document.querySelector('main.content > section[data-screen="agent"]:not([hidden])'));
    reads++;
    const list = await until("the layers", () => s.querySelector('[role="listbox"][aria-label="도면의 레이어"]'));
    const first = () => list.querySelector('[role="option"]')?.getAttribute("aria-label") ?? "";
    await until("the first reading drawn", () => first().startsWith(`R${reads}-`));
    await until("the cards", () => s.querySelector('[role="listbox"][aria-label="컴포넌트 카드"] [role="option"]'));
    const reread = Array.from(s.querySelectorAll("button")).find((b) => b.textContent.trim() === "다시 읽기");

    // The panel: asked again, timed to the frame after the new rows are in.
    const panel = async () => {
      await until("no reading under way", () => !reread.disabled);
      const n = ++reads;
      const t0 = performance.now();
      const drawn = new Promise((resolve) => {
        const o = new MutationObserver(() => {
          if (first().startsWith(`R${n}-`)) {
            o.disconnect();
            resolve();
          }
        });
        o.observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
      });
      reread.click();
      await drawn;
      return (await frame()) - t0;
    };
    // The same answers read by the page itself, the same rows as plain HTML.
    const plain = async () => {
      ++reads;
      const t0 = performance.now();
      const answer = await v.invoke("agent_canvas_read", { platform: "autocad", clientId: c.clientId });
      const layers = answer.layers;
      const box = document.createElement("div");
      box.style.cssText = "position:fixed;inset:0;overflow:auto;background:#fff;z-index:10";
      const ul = document.createElement("ul");
      layers.forEach((l) => {
        const li = document.createElement("li");
        li.className = "canvas-row";
        const eye = document.createElement("span");
        eye.textContent = l.visible ? "켜짐" : "꺼짐";
        const name = document.createElement("span");
        name.textContent = l.usable ? l.name : `${l.name} (보내지 않음)`;
        const count = document.createElement("span");
        count.textContent = l.objectCount.toLocaleString("ko-KR");
        li.append(eye, name, count);
        ul.append(li);
      });
      for (const card of cards) {
        const li = document.createElement("li");
        li.className = "canvas-card";
        const name = document.createElement("span");
        name.textContent = card.name;
        const members = document.createElement("span");
        members.textContent = card.layers.join(", ");
        li.append(name, members);
        ul.append(li);
      }
      box.append(ul);
      document.body.append(box);
      box.offsetHeight;
      const ms = (await frame()) - t0;
      box.remove();
      await frame();
      return ms;
    };
    const out = [];
    for (let k = 0; k < ROUNDS; k++) {
      const r = {};
      if (k % 2) {
        r.plain = await plain();
        r.panel = await panel();
      } else {
        r.panel = await panel();
        r.plain = await plain();
      }
      out.push(r);
    }

    // A press of "실행" with every layer picked (cut to what a run carries).
    await until("no reading under way", () => !reread.disabled);
    list.focus();
    list.dispatchEvent(new KeyboardEvent("keydown", { key: "a", ctrlKey: true, bubbles: true, cancelable: true }));
    await until("1,024 layers picked", () => s.textContent.includes("선택 1,024개"));
    const request = s.querySelector("textarea");
    request.value = "레이어 목록을 알려 줘";
    request.dispatchEvent(new Event("input", { bubbles: true }));
    await frame();
    const run = Array.from(s.querySelectorAll("button")).find((b) => b.textContent.trim() === "실행");
    const presses = [];
    for (let k = 0; k < ROUNDS; k++) {
      await until("no run under way", () => !s.textContent.includes("작업 중…"));
      await frame();
      const t0 = performance.now();
      run.click();
      presses.push(performance.now() - t0);
      await until("the run started", () => s.textContent.includes("작업 중…") || s.querySelectorAll(".agent-run").length > k);
    }
    report({ rounds: out, presses });
  } catch (e) {
    report({ error: String(e) });
  }
})();)JS";

std::string script_text() {
  std::string s = kScript;
  // Replaces the first occurrence only, which is enough because each placeholder stands once in
  // the script. A placeholder missing from the script makes find return npos, and replace then
  // throws std::out_of_range, so a renamed one can't go unnoticed.
  auto put = [&s](std::string_view name, const std::string& value) { s.replace(s.find(name), name.size(), value); };
  put("__LAYERS__", std::to_string(kLayers));
  put("__CARDS__", std::to_string(kCards));
  put("__ROUNDS__", std::to_string(kRounds));
  return s;
}

// Each iteration builds a whole setting of its own: display, data folder, back end, studio process
// and plug-in. The page does the timing and sends its numbers back through a report file; this
// function prepares the answers, waits for that file and judges the medians.
void BM_AgentCanvasPanel(benchmark::State& state) {
  auto program = vq::test::Xvfb::program();
  if (!program) {
    // SkipWithError only marks the run as failed and doesn't leave the function, so each use
    // before the measurements are read is followed by a return.
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  for (auto _ : state) {
    // The order of these locals matters: they are destroyed in reverse, so the plug-in and the
    // studio's process object go before the back end, the folder and the display they use.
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
    // A fixed answer whatever is posted, so the script's auth_login needs no matching password
    // here.
    backend.route("POST", "/auth/login", FakeResponse::json(200, vq::json::object{{"user", user}, {"tokens", tokens}}));
    // Each run answers at once.
    backend.route("POST", "/ai-proxy/chat", [](const vq::test::RecordedRequest&) {
      // The model's answer is a single call of `respond`. The script waits for "작업 중…" to leave
      // the page before it presses again, so the runs have to finish quickly.
      return FakeResponse::json(200, vq::test::tool_call_answer("c1", "respond", {{"reply", "레이어를 확인했습니다."}}));
    });

    auto script = env.root() / "canvas.js";
    // Written before the studio starts, since the studio is given only the path.
    vq::test::write_text(script, script_text());
    auto result = env.root() / "self-test.json";
    // The suffix is added to the whole name, giving self-test.json.report; replacing the extension
    // would lose the .json and the poll below would look for the wrong file.
    auto report_file = stdfs::path(result.string() + ".report");
    // DISPLAY puts the window on the private Xvfb. The bus address names a socket that doesn't
    // exist, which keeps the studio off the desktop's session bus, and NO_AT_BRIDGE keeps GTK from
    // starting its accessibility bridge.
    std::map<std::string, std::optional<std::string>> vars{{"DISPLAY", x.display()},
                                                           {"NO_AT_BRIDGE", "1"},
                                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                                           {"VELQOR_SELF_TEST_RESULT", result.string()},
                                                           {"VELQOR_SELF_TEST_SCRIPT", script.string()},
                                                           {"VELQOR_API_URL", backend.base_url()}};
    auto log = env.root() / "studio.log";
    vq::test::ChildProcess studio(std::string(VELQOR_BINARY_DIR) + "/velqor-studio", {}, vars, log.string());
    // The plug-in connects by way of this same folder, so bridge.json has to be there first.
    if (!vq::test::wait_until([&] { return stdfs::exists(env.studio_dir() / "bridge.json") || !studio.running(); }, 60s)) {
      state.SkipWithError("no bridge.json");
      return;
    }
    auto plugin = vq::test::SimCadPlugin::connect_ws(env.studio_dir(), vq::cad::CadPlatform::autocad);
    if (!plugin->wait_authenticated()) {
      state.SkipWithError("the plug-in did not connect");
      return;
    }
    // Lists query-layers alone, the one drawing tool this plug-in has a handler for.
    vq::json::object caps{{"success", true},
                          {"result", vq::json::object{{"tools", vq::json::array{vq::json::object{{"name", "query-layers"}}}}}}};
    plugin->script_tool("get-capabilities", vq::test::CadToolScript{}.with_result(caps));
    // The n-th reading's names begin "R<n>-", so the page knows when it is drawn.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The handler holds the counter by shared_ptr, so the counter lives as long as the handler
    // does, and it is atomic in case the handler runs on another thread.
    plugin->handle_tool("query-layers", [calls](const vq::json::object&) {
      // Incremented before use, so the first listing is number 1, matching the script, which
      // raises `reads` before it waits for the first drawing.
      const int n = ++*calls;
      vq::json::array layers;
      // Every seventh layer, from the first, is hidden and the counts run from 0 to 899. In the
      // first listing layer 7 is R1-0007, hidden, with 259 objects; layer 25 is visible with 925 %
      // 900 = 25.
      for (int i = 0; i < kLayers; ++i)
        layers.push_back(vq::json::object{{"name", fmt::format("R{}-{:04}", n, i)},
                                          {"visible", i % 7 != 0},
                                          {"objectCount", (i * 37) % 900}});
      return vq::test::CadToolScript{}.with_result(vq::test::listing_result(std::move(layers)));
    });
    // Sent after both tools are set up, so a reading that follows the drawing's arrival finds them
    // ready.
    plugin->send("cad:status", vq::json::object{{"documentName", "평면.dwg"}, {"documentPath", "C:\\도면\\평면.dwg"}});

    std::optional<vq::json::value> r;
    vq::test::wait_until(
        [&] {
          // `r` stays empty while the text doesn't parse, so a report caught half written is read
          // again at the next poll. The studio's exit also ends the wait, which saves sitting out
          // the full 600 s.
          if (stdfs::exists(report_file)) r = vq::json::try_parse(vq::test::read_text(report_file));
          return r.has_value() || !studio.running();
        },
        600s);
    // Stopped before the report is judged, so the failure path below prints the log after the
    // studio was told to end.
    studio.signal(SIGTERM);
    studio.wait(30s);
    // The page's own error report has no `rounds` and lands here too; its JSON becomes the
    // message.
    if (!r || !r->is_object() || !r->as_object().contains("rounds")) {
      std::string error = r ? vq::json::write(*r) : "no report from the page";
      std::fprintf(stderr, "%s\n%s\n", error.c_str(), vq::test::read_text(log).c_str());
      state.SkipWithError(error.c_str());
      return;
    }
    std::vector<double> panel, plain, presses;
    const auto& rounds = r->at("rounds").as_array();
    for (std::size_t k = 0; k < rounds.size(); ++k) {
      // JavaScript writes a time of whole milliseconds as an integer, such as 12, so the value is
      // converted to double and not assumed to be one.
      panel.push_back(rounds[k].at("panel").to_number<double>());
      plain.push_back(rounds[k].at("plain").to_number<double>());
      std::printf("[ round %zu ] panel %7.1f ms  plain rows %7.1f ms\n", k, panel.back(), plain.back());
    }
    for (const auto& p : r->at("presses").as_array()) presses.push_back(p.to_number<double>());
    for (std::size_t k = 0; k < presses.size(); ++k) std::printf("[ press %zu ] %5.2f ms\n", k, presses[k]);
    const double ratio = median(panel) / median(plain);
    // The list can't be empty here: the script reports `rounds` only after all its presses, so
    // dereferencing the maximum is valid.
    const double press = *std::max_element(presses.begin(), presses.end());
    // The library wants seconds: a median of 180 ms is passed as 0.18.
    state.SetIterationTime(median(panel) / 1000);
    state.counters["panel_ms"] = median(panel);
    state.counters["plain_rows_ms"] = median(plain);
    state.counters["ratio"] = ratio;
    state.counters["goal_ratio"] = kGoalRatio;
    state.counters["press_max_ms"] = press;
    state.counters["press_median_ms"] = median(presses);
    state.counters["goal_press_ms"] = kGoalPressMs;
    // A ratio of exactly 2 passes, while a press of exactly 10 ms fails. When both goals are
    // missed only the ratio is named.
    if (ratio > kGoalRatio) state.SkipWithError("the panel draws slower than twice the plain rows");
    else if (press >= kGoalPressMs) state.SkipWithError("a press of 실행 takes 10 ms or more");
  }
}
// Manual time makes the reported figure the panel's median and leaves out starting the display,
// the studio and the sign-in. One iteration is enough because the repeats are the rounds inside
// the page.
BENCHMARK(BM_AgentCanvasPanel)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
#endif
