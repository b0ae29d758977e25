// An artifact read answered from the bundle cache, through the dispatcher as
// the page asks it (signed in on the fake back end, the entry written by one
// earlier download), against the bare read of the same entry file, timed
// wall-clock in alternating order. `hit_over_file_read` is the command's
// time over the file read: what the command adds around the cache read (the
// id check, the token, the account, the turn).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <string>

#include "kim_sign_in.hpp"
#include "api/client.hpp"
#include "app/pictures.hpp"
#include "auth/service.hpp"
#include "studio/setup.hpp"
#include "support/fake_backend.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_env.hpp"
#include "util/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
using vq::test::FakeResponse;

constexpr std::size_t kArtifactBytes = std::size_t{4} << 20;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A studio core on a fake back end whose sign-in is kim@example.com's.
struct Studio {
  Studio() {
    app->manage(api);
    app->manage(auth);
    vq::bench::route_kim_sign_in(backend);
  }
  ~Studio() { rt.stop(); }
  bool sign_in() {
    return vq::invoke_blocking(vq::command_table(), app, "auth_login",
                               {{"email", "kim@example.com"}, {"password", "pw"}})
        .ok;
  }

  vq::test::TempEnv env;
  vq::test::FakeBackend backend;
  vq::Runtime rt{4};
  std::shared_ptr<vq::App> app =
      std::make_shared<vq::App>(rt.executor(), std::vector<std::string>{"velqor-studio"});
  std::shared_ptr<vq::api::ApiClient> api = vq::api::make_api_client(backend.base_url());
  std::shared_ptr<vq::auth::AuthService> auth = std::make_shared<vq::auth::AuthService>(
      rt.executor(), api, "com.velqor.studio", std::make_shared<vq::test::MemoryCredentialStore>());
};

void BM_ArtifactCacheHit(benchmark::State& state) {
  Studio studio;
  auto& env = studio.env;
  auto& backend = studio.backend;
  auto& app = studio.app;
  vq::auth::tie_pictures_to_account(studio.auth, [&] {
    vq::pictures::picture_service(*app);
    return app->try_state<vq::pictures::PictureService>();
  }());
  const auto& table = vq::command_table();
  backend.route("GET", "/send-mode/artifacts/art-1/download",
                FakeResponse::text(200, std::string(kArtifactBytes, 'b'), "application/octet-stream"));
  if (!studio.sign_in() ||
      !vq::invoke_blocking(table, app, "workshare_artifact_bytes", {{"artifactId", "art-1"}}).is_binary()) {
    state.SkipWithError("sign-in or first read failed");
    return;
  }
  // The one entry the first read stored, whatever its name.
  stdfs::path entry;
  for (const auto& e : stdfs::directory_iterator(env.studio_dir() / "workshare-bundle-cache"))
    if (e.path().extension() == ".bin") entry = e.path();

  double hit = 0, file = 0;
  bool hit_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool command = (k == 0) == hit_first;
      for (int n = 0; n < 20; ++n) {
        const auto t0 = std::chrono::steady_clock::now();
        if (command) {
          auto out = vq::invoke_blocking(table, app, "workshare_artifact_bytes", {{"artifactId", "art-1"}});
          if (!out.is_binary() || out.bytes->size() != kArtifactBytes) std::abort();
          hit += seconds_since(t0);
        } else {
          auto read = vq::fs::read_file_bounded(entry, kArtifactBytes);
          if (!read.bytes || read.bytes->size() != kArtifactBytes) std::abort();
          benchmark::DoNotOptimize(read.bytes->data());
          file += seconds_since(t0);
        }
      }
    }
    hit_first = !hit_first;
  }
  if (backend.count("GET", "/send-mode/artifacts/art-1/download") != 1) state.SkipWithError("a hit downloaded");
  const double reads = static_cast<double>(state.iterations()) * 20;
  state.counters["hit_ms"] = hit * 1000 / reads;
  state.counters["file_read_ms"] = file * 1000 / reads;
  state.counters["hit_over_file_read"] = file > 0 ? hit / file : 0;
}
BENCHMARK(BM_ArtifactCacheHit)->Unit(benchmark::kMillisecond)->Iterations(10);

// A small read (14 bytes, each its own artifact) asked while two large reads
// move at 600 KB/s, above the turns' pace (1 MiB in 3 s), against the same
// read alone, both through the dispatcher as the page asks them.
// `beside_over_alone` is its time beside them over its time alone. The large
// reads go on until the end; a small read that waits past kHang counts as
// kHang (it waited for a turn).
void BM_SmallReadBesideMovingReads(benchmark::State& state) {
  constexpr auto kHang = std::chrono::seconds(30);
  Studio studio;
  auto& backend = studio.backend;
  auto& app = studio.app;
  const auto& table = vq::command_table();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  FakeResponse moving;
  moving.headers = {{"Content-Type", "application/octet-stream"}};
  moving.stream = [stop](vq::test::StreamWriter& w) {
    const std::string piece(60'000, 'm');
    while (!*stop && w.send(piece)) w.sleep(std::chrono::milliseconds(100));
  };
  const FakeResponse small_body = FakeResponse::text(200, R"({"curves":[]})" "\n", "application/octet-stream");
  backend.route("GET", "/send-mode/artifacts/*/download", [moving, small_body](const vq::test::RecordedRequest& r) {
    return r.path.find("/large-") != std::string::npos ? moving : small_body;
  });
  if (!studio.sign_in()) {
    state.SkipWithError("sign-in failed");
    return;
  }
  int n = 0;
  // One small read's time, at most kHang.
  auto small = [&] {
    auto done = std::make_shared<std::promise<std::string>>();
    auto answered = done->get_future();
    const auto t0 = std::chrono::steady_clock::now();
    table.dispatch(app, "workshare_artifact_bytes", {{"artifactId", "small-" + std::to_string(n++)}},
                   [done](vq::Outcome o) {
                     done->set_value(o.is_binary() && o.bytes->size() == 14 ? std::string() : o.error + "|");
                   });
    if (answered.wait_for(kHang) != std::future_status::ready) return std::chrono::duration<double>(kHang).count();
    if (auto failed = answered.get(); !failed.empty()) {
      std::fprintf(stderr, "small read: %s\n", failed.c_str());
      std::abort();
    }
    return seconds_since(t0);
  };
  double alone = 0;
  for (int k = 0; k < 5; ++k) alone += small();
  for (const char* id : {"large-a", "large-b"}) {
    table.dispatch(app, "workshare_artifact_bytes", {{"artifactId", id}}, [](vq::Outcome) {});
    backend.wait_for_request("GET", std::string("/send-mode/artifacts/") + id + "/download");
  }
  double beside = 0;
  for (auto _ : state) beside += small();
  *stop = true;
  state.counters["alone_ms"] = alone * 1000 / 5;
  state.counters["beside_ms"] = beside * 1000 / static_cast<double>(state.iterations());
  state.counters["beside_over_alone"] = alone > 0 ? (beside / static_cast<double>(state.iterations())) / (alone / 5) : 0;
}
BENCHMARK(BM_SmallReadBesideMovingReads)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
