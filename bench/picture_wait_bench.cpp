// Pictures beside everything else, through the dispatcher as the page asks
// (signed in on the fake back end, a studio database in a temporary data
// folder, links downloaded from the fake through the real pinned download).
// Each figure is a ratio within one run, the absolute times beside it:
//
// - BM_CommandsBesidePictureCache: projects_list_recent and
//   local_workspaces_list while 10,000 distinct pictures asked at once are
//   made and cached, over the same commands on the idle studio
//   (`busy_over_idle`, of the slowest call of each; the target is the
//   slowest busy call within 50 ms), with the median and the calls past
//   50 ms, the studio's peak resident growth and its most threads; how
//   long a command needing only the runtime and a picture ask needing no
//   work (an unknown reference) wait behind the 10,000 asks just made, and
//   the slowest of each asked just before each pair of the others (what
//   they wait for on the runtime's queue alone, and on the pictures').
// - BM_PicturesBehindStalledServers: the user's own avatar and a small
//   picture of another host asked behind 48 downloads whose servers stalled
//   after their first bytes, over the same asked on the idle studio
//   (targets: the avatar within 3 s, the picture within 2 s).
// - BM_SmallBehindSlowSmall: a 32 × 24 picture asked behind 120 PNGs of one
//   pixel by 1,048,576 rows (2 KB each, seconds of decoding), over the same
//   asked on the idle studio (target: within 2 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kim_sign_in.hpp"
#include "api/client.hpp"
#include "app/pictures.hpp"
#include "auth/service.hpp"
#include "studio/setup.hpp"
#include "support/fake_backend.hpp"
#include "support/image_fixtures.hpp"
#include "support/memory_credential_store.hpp"
#include "support/picture_fetch.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"
#include "support/test_resolver.hpp"

namespace {

using vq::test::FakeResponse;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A field of /proc/self/status in kB (or a count).
long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  return -1;
}
// The process's peak resident size starts again from what it holds now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

FakeResponse served(std::string bytes, std::string type) {
  auto r = FakeResponse::empty(200);
  r.body = std::move(bytes);
  r.headers.emplace_back("Content-Type", std::move(type));
  return r;
}

// A studio signed in on the fake back end, its pictures downloaded from it.
struct Studio {
  vq::test::TempEnv env;
  vq::test::FakeBackend backend;
  vq::test::TestResolver names;
  vq::Runtime rt{4};
  std::shared_ptr<vq::App> app = std::make_shared<vq::App>(rt.executor(), std::vector<std::string>{"velqor-studio"});
  std::shared_ptr<vq::api::ApiClient> api = vq::api::make_api_client(backend.base_url());
  const vq::CommandTable& table = vq::command_table();
  // A command that needs nothing but a turn on the runtime.
  vq::CommandTable runtime_only;
  bool ready = false;

  Studio() {
    auto auth = std::make_shared<vq::auth::AuthService>(rt.executor(), api, "com.velqor.studio",
                                                        std::make_shared<vq::test::MemoryCredentialStore>());
    app->manage(api);
    app->manage(auth);
    app->manage(vq::test::open_test_db());
    vq::pictures::picture_service(*app);
    vq::auth::tie_pictures_to_account(auth, app->try_state<vq::pictures::PictureService>());
    vq::pictures::picture_service(*app).set_fetch(names.lookup(), vq::test::loopback_picture_downloads(backend.port()));
    vq::bench::route_kim_sign_in(backend);
    ready = vq::invoke_blocking(table, app, "auth_login", {{"email", "kim@example.com"}, {"password", "pw"}}).ok;
    runtime_only.async("nothing", vq::Owner::neither, [](vq::Call&) -> vq::awaitable<vq::json::value> { co_return nullptr; });
  }
  ~Studio() { rt.stop(); }

  // The references of a list answer's pictures.
  std::vector<vq::json::value> refs(const std::vector<std::string>& sources) {
    vq::json::array items;
    for (std::size_t i = 0; i < sources.size(); ++i)
      items.push_back(vq::json::object{{"id", "p" + std::to_string(i)}, {"thumbnailUrl", sources[i]}});
    backend.route("GET", "/send-mode/projects", FakeResponse::json(200, vq::json::object{{"items", items}}));
    auto listed = vq::invoke_blocking(table, app, "workshare_projects");
    std::vector<vq::json::value> out;
    if (!listed.ok) return out;
    for (const auto& item : listed.value.at("items").as_array()) out.push_back(item.at("thumbnailUrl"));
    return out;
  }
  std::future<vq::Outcome> ask(std::string_view command, vq::json::object args = {}) {
    return ask_of(table, command, std::move(args));
  }
  std::future<vq::Outcome> ask_of(const vq::CommandTable& t, std::string_view command, vq::json::object args = {}) {
    auto answer = std::make_shared<std::promise<vq::Outcome>>();
    auto f = answer->get_future();
    t.dispatch(app, command, std::move(args), [answer](vq::Outcome o) { answer->set_value(std::move(o)); });
    return f;
  }
  // Seconds until the runtime-only command and an unknown picture are answered.
  double runtime_turn() {
    const auto t0 = Clock::now();
    ask_of(runtime_only, "nothing").get();
    return seconds_since(t0);
  }
  double unknown_picture() {
    const auto t0 = Clock::now();
    ask("picture_page", {{"ref", "vqpic:00000000000000000000000000000000"}}).get();
    return seconds_since(t0);
  }
  // The studio's threads: the process's, less the fake back end's own.
  long threads() const {
    return status_field("Threads") - static_cast<long>(backend.own_threads());
  }
  std::future<vq::Outcome> page(const vq::json::value& ref, std::uint32_t side) {
    return ask("picture_page", {{"ref", ref}, {"width", side}, {"height", side}});
  }
  // Seconds until a picture is drawn (negative when it was refused).
  double drawn_in(const vq::json::value& ref, std::uint32_t side) {
    const auto t0 = Clock::now();
    auto got = page(ref, side).get();
    return got.ok ? seconds_since(t0) : -1;
  }
};

// The slowest of each unrelated command, called in turn until `done`, the
// median of all calls and how many took longer than 50 ms.
struct Slowest {
  double recent = 0, workspaces = 0;
  // A command that needs the runtime alone, and a picture ask that needs no
  // work (an unknown reference), asked just before them: what they wait for
  // on the runtime's queue, and what a picture waits for on its own.
  double runtime_only = 0, unknown_picture = 0;
  int calls = 0;
  double median = 0;
  int over_50ms = 0;
};
template <typename Done>
Slowest unrelated_commands(Studio& s, Done done) {
  Slowest out;
  std::vector<double> all;
  do {
    out.runtime_only = std::max(out.runtime_only, s.runtime_turn());
    out.unknown_picture = std::max(out.unknown_picture, s.unknown_picture());
    for (const char* command : {"projects_list_recent", "local_workspaces_list"}) {
      const auto t0 = Clock::now();
      auto got = s.ask(command).get();
      const double took = seconds_since(t0);
      if (!got.ok) return Slowest{-1, -1, 0};
      auto& slot = command[0] == 'p' ? out.recent : out.workspaces;
      slot = std::max(slot, took);
      all.push_back(took);
      out.over_50ms += took > 0.05 ? 1 : 0;
    }
    ++out.calls;
  } while (!done());
  std::sort(all.begin(), all.end());
  out.median = all[all.size() / 2];
  return out;
}

std::string distinct_png(int i) {
  return vq::test::png_bytes(vq::test::Raster::make(48, 36, 3, 8, [i](std::uint32_t x, std::uint32_t y, unsigned c) {
    return static_cast<unsigned>((c == 0 ? i : c == 1 ? i >> 8 : x * 5 + y * 3) & 0xff);
  }));
}

void BM_CommandsBesidePictureCache(benchmark::State& state) {
  constexpr int kPictures = 10'000;
  for (auto _ : state) {
    Studio s;
    if (!s.ready) return state.SkipWithError("sign-in failed");
    std::vector<std::string> sources;
    for (int i = 0; i < kPictures; ++i) sources.push_back(vq::test::picture_data_url("image/png", distinct_png(i)));
    const auto refs = s.refs(sources);
    if (refs.size() != sources.size()) return state.SkipWithError("list failed");
    const auto idle = unrelated_commands(s, [n = 0]() mutable { return ++n >= 20; });

    reset_peak();
    const long rss_before = status_field("VmRSS");
    long threads = s.threads();
    std::atomic<int> answered{0}, drawn{0};
    const auto t0 = Clock::now();
    for (const auto& ref : refs)
      s.table.dispatch(s.app, "picture_page", {{"ref", ref}, {"width", 56}, {"height", 42}},
                       [&](vq::Outcome o) {
                         drawn += o.ok ? 1 : 0;
                         ++answered;
                       });
    // How long a database command, a command that needs nothing but the
    // runtime, then a picture that needs no work, wait behind the asks just
    // made.
    const auto recent_asked = Clock::now();
    const bool recent_ok = s.ask("projects_list_recent").get().ok;
    const double first_recent = seconds_since(recent_asked);
    const double first_answer = s.runtime_turn();
    const double first_picture = s.unknown_picture();
    auto busy = unrelated_commands(s, [&] {
      threads = std::max(threads, s.threads());
      return answered == kPictures;
    });
    const double all_drawn = seconds_since(t0);
    if (!recent_ok || busy.calls == 0 || idle.calls == 0) return state.SkipWithError("a command failed");
    state.counters["recent_after_asks_ms"] = first_recent * 1000;
    busy.recent = std::max(busy.recent, first_recent);
    busy.over_50ms += first_recent > 0.05 ? 1 : 0;
    state.counters["pictures_drawn"] = drawn.load();
    state.counters["all_drawn_s"] = all_drawn;
    state.counters["recent_idle_ms"] = idle.recent * 1000;
    state.counters["recent_busy_ms"] = busy.recent * 1000;
    state.counters["workspaces_idle_ms"] = idle.workspaces * 1000;
    state.counters["workspaces_busy_ms"] = busy.workspaces * 1000;
    state.counters["busy_median_ms"] = busy.median * 1000;
    state.counters["runtime_only_idle_ms"] = idle.runtime_only * 1000;
    state.counters["runtime_only_busy_ms"] = busy.runtime_only * 1000;
    state.counters["runtime_answer_after_asks_ms"] = first_answer * 1000;
    state.counters["unknown_picture_idle_ms"] = idle.unknown_picture * 1000;
    state.counters["unknown_picture_busy_ms"] = busy.unknown_picture * 1000;
    state.counters["unknown_picture_after_asks_ms"] = first_picture * 1000;
    state.counters["busy_calls"] = busy.calls * 2;
    state.counters["busy_calls_over_50ms"] = busy.over_50ms;
    state.counters["busy_over_idle"] =
        std::max(busy.recent / std::max(idle.recent, 1e-6), busy.workspaces / std::max(idle.workspaces, 1e-6));
    state.counters["peak_growth_MiB"] = static_cast<double>(status_field("VmHWM") - rss_before) / 1024;
    state.counters["threads_most"] = static_cast<double>(threads);
  }
}
BENCHMARK(BM_CommandsBesidePictureCache)->Unit(benchmark::kSecond)->Iterations(1);

// What the studio did beside the pictures: its slowest unrelated commands,
// its peak growth since `rss_before` (KiB) and its threads.
void beside_counters(benchmark::State& state, const Slowest& unrelated, long rss_before, long threads) {
  state.counters["recent_beside_ms"] = unrelated.recent * 1000;
  state.counters["workspaces_beside_ms"] = unrelated.workspaces * 1000;
  state.counters["peak_growth_MiB"] = static_cast<double>(status_field("VmHWM") - rss_before) / 1024;
  state.counters["threads"] = static_cast<double>(threads);
}

void BM_PicturesBehindStalledServers(benchmark::State& state) {
  constexpr int kStalled = 48;
  for (auto _ : state) {
    Studio s;
    if (!s.ready) return state.SkipWithError("sign-in failed");
    s.backend.route("GET", "/p/own.jpg", served(vq::test::jpeg_bytes(vq::test::Raster::gradient(400, 400)), "image/jpeg"));
    s.backend.route("GET", "/p/small.png", served(distinct_png(1), "image/png"));
    auto stalling = FakeResponse::stalled("\x89PNG\r\n\x1a\n", 1'000'000);
    for (auto& [name, value] : stalling.headers)
      if (name == "Content-Type") value = "image/png";
    s.backend.route("GET", "/p/stall/*", stalling);
    std::vector<std::string> sources{"https://own.velqor.studio/p/own.jpg", "https://other.velqor.studio/p/small.png",
                                     "https://own.velqor.studio/p/own.jpg?again",
                                     "https://other.velqor.studio/p/small.png?again"};
    for (int i = 0; i < kStalled; ++i)
      sources.push_back("https://h" + std::to_string(i) + ".stall.velqor.studio/p/stall/" + std::to_string(i) + ".png");
    const auto refs = s.refs(sources);
    if (refs.size() != sources.size()) return state.SkipWithError("list failed");
    const double own_alone = s.drawn_in(refs[0], 40), small_alone = s.drawn_in(refs[1], 112);

    reset_peak();
    const long rss_before = status_field("VmRSS");
    std::vector<std::future<vq::Outcome>> stalled;
    for (std::size_t i = 4; i < refs.size(); ++i) stalled.push_back(s.page(refs[i], 112));
    if (!s.backend.wait_for_request("GET", "/p/stall/*", std::chrono::seconds(30), vq::pictures::kDownloadsAtOnce))
      return state.SkipWithError("no stalled download began");
    // Asked at once, each timed from there.
    const auto t0 = Clock::now();
    auto own = s.page(refs[2], 40);
    auto small = s.page(refs[3], 112);
    double own_behind = -1, small_behind = -1;
    for (int left = 2; left > 0;) {
      if (own_behind < 0 && own.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
        own_behind = own.get().ok ? seconds_since(t0) : 1e9;
        --left;
      }
      if (small_behind < 0 && small.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
        small_behind = small.get().ok ? seconds_since(t0) : 1e9;
        --left;
      }
    }
    const long threads = s.threads();
    const auto unrelated = unrelated_commands(s, [n = 0]() mutable { return ++n >= 10; });
    state.counters["own_alone_ms"] = own_alone * 1000;
    state.counters["own_behind_stalled_ms"] = own_behind * 1000;
    state.counters["small_alone_ms"] = small_alone * 1000;
    state.counters["small_behind_stalled_ms"] = small_behind * 1000;
    state.counters["behind_over_alone"] = std::max(own_behind / own_alone, small_behind / small_alone);
    beside_counters(state, unrelated, rss_before, threads);
    // A sign-out ends the stalled ones.
    vq::invoke_blocking(s.table, s.app, "auth_logout");
    for (auto& f : stalled) f.wait();
  }
}
BENCHMARK(BM_PicturesBehindStalledServers)->Unit(benchmark::kSecond)->Iterations(1);

void BM_SmallBehindSlowSmall(benchmark::State& state) {
  constexpr int kSlow = 120;
  for (auto _ : state) {
    Studio s;
    if (!s.ready) return state.SkipWithError("sign-in failed");
    const std::string tall = vq::test::zero_png_bytes(1, 1 << 20, 8, 0);
    std::vector<std::string> sources{vq::test::picture_data_url("image/png", distinct_png(1)),
                                     vq::test::picture_data_url("image/png", distinct_png(2))};
    for (int i = 0; i < kSlow; ++i)
      sources.push_back(vq::test::picture_data_url("image/png", vq::test::png_with_text(tall, std::to_string(i))));
    const auto refs = s.refs(sources);
    if (refs.size() != sources.size()) return state.SkipWithError("list failed");
    const double alone = s.drawn_in(refs[0], 112);

    reset_peak();
    const long rss_before = status_field("VmRSS");
    std::vector<std::future<vq::Outcome>> slow;
    for (std::size_t i = 2; i < refs.size(); ++i) slow.push_back(s.page(refs[i], 112));
    const auto& service = vq::pictures::picture_service(*s.app);
    while (service.decodes_begun() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double behind = s.drawn_in(refs[1], 112);
    const long threads = s.threads();
    const auto unrelated = unrelated_commands(s, [n = 0]() mutable { return ++n >= 10; });
    state.counters["small_alone_ms"] = alone * 1000;
    state.counters["small_behind_slow_ms"] = behind * 1000;
    state.counters["behind_over_alone"] = behind / alone;
    beside_counters(state, unrelated, rss_before, threads);
    // The slow ones are not waited out.
    vq::invoke_blocking(s.table, s.app, "auth_logout");
    for (auto& f : slow) f.wait();
  }
}
BENCHMARK(BM_SmallBehindSlowSmall)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
