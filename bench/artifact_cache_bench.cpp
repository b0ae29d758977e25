// An artifact read answered from the bundle cache, through the dispatcher as
// the page asks it (signed in on the fake back end, the entry written by one
// earlier download), against the bare read of the same entry file, timed
// wall-clock in alternating order. `hit_over_file_read` is the command's
// time over the file read: what the command adds around the cache read (the
// id check, the token, the account, the turn).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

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

void BM_ArtifactCacheHit(benchmark::State& state) {
  vq::test::TempEnv env;
  vq::test::FakeBackend backend;
  vq::Runtime rt(4);
  auto app = std::make_shared<vq::App>(rt.executor(), std::vector<std::string>{"velqor-studio"});
  auto api = vq::api::make_api_client(backend.base_url());
  auto auth = std::make_shared<vq::auth::AuthService>(rt.executor(), api, "com.velqor.studio",
                                                      std::make_shared<vq::test::MemoryCredentialStore>());
  app->manage(api);
  app->manage(auth);
  vq::auth::tie_pictures_to_account(auth, [&] {
    vq::pictures::picture_service(*app);
    return app->try_state<vq::pictures::PictureService>();
  }());
  const auto& table = vq::command_table();
  backend.route("POST", "/auth/login",
                FakeResponse::json(200, vq::json::object{
                                            {"user", vq::json::object{{"id", "u1"}, {"email", "kim@example.com"},
                                                                      {"name", "김철수"}, {"role", "user"}}},
                                            {"tokens", vq::json::object{{"accessToken", "acc-1"},
                                                                        {"refreshToken", "ref-1"},
                                                                        {"expiresIn", 3600}}}}));
  backend.route("GET", "/send-mode/artifacts/art-1/download",
                FakeResponse::text(200, std::string(kArtifactBytes, 'b'), "application/octet-stream"));
  if (!vq::invoke_blocking(table, app, "auth_login", {{"email", "kim@example.com"}, {"password", "pw"}}).ok ||
      !vq::invoke_blocking(table, app, "workshare_artifact_bytes", {{"artifactId", "art-1"}}).is_binary()) {
    state.SkipWithError("sign-in or first read failed");
    rt.stop();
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
  rt.stop();
}
BENCHMARK(BM_ArtifactCacheHit)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
