// Serving the embedded front end: key lookup in the perfect-hash table and a
// whole page request (decompression, nonces, policy).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "app/shell/asset_pack.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/config.hpp"

namespace {

// A front end shaped like the shipped one: 134 files, scripts of ~20 KB.
struct Sample {
  std::filesystem::path dir;
  // The store is built from this object's table and declared after it, so it is destroyed first.
  vq::shell::PackedAssets packed;
  std::unique_ptr<vq::shell::AssetStore> store;
  std::vector<std::string> keys;
  Sample() {
    // The process id keeps two runs at the same time out of each other's folder.
    dir = std::filesystem::temp_directory_path() / ("velqor-bench-assets-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "assets");
    std::string js;
    for (int i = 0; i < 800; ++i) js += "export const v" + std::to_string(i) + " = () => " + std::to_string(i * 31) + ";\n";
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // from_folder reads them. With the three below, 131 scripts make 134 files.
    for (int i = 0; i < 131; ++i) std::ofstream(dir / "assets" / ("chunk-" + std::to_string(i) + ".js")) << js;
    std::ofstream(dir / "index.html") << "<!doctype html><script nonce=\"__VELQOR_SCRIPT_NONCE__\">1</script>"
                                      << "<script type=\"module\" src=\"/assets/chunk-0.js\"></script>";
    std::ofstream(dir / "try-live.html") << "<!doctype html><p>live</p>";
    std::ofstream(dir / "manifest.webmanifest") << "{}";
    packed = vq::shell::PackedAssets::from_folder(dir);
    store = std::make_unique<vq::shell::AssetStore>(packed.table());
    for (auto k : store->keys()) keys.emplace_back(k);
  }
  ~Sample() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and shared by the benchmarks here, which call it before their loops so
// the packing is not timed.
Sample& sample() {
  static Sample s;
  return s;
}

void BM_AssetKeyLookup(benchmark::State& state) {
  auto& s = sample();
  std::size_t i = 0;
  // The keys come from the store itself, so this times hits only, cycling through the whole set.
  for (auto _ : state) benchmark::DoNotOptimize(s.store->find(s.keys[i++ % s.keys.size()]));
}
BENCHMARK(BM_AssetKeyLookup);

// The policy is built inside the loop, so its cost counts towards each request.
void BM_ServeIndexPage(benchmark::State& state) {
  auto& s = sample();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        vq::shell::serve_asset(*s.store, "/", vq::shell::content_security_policy(), vq::shell::random_nonce));
}
BENCHMARK(BM_ServeIndexPage);

void BM_ServeScript(benchmark::State& state) {
  auto& s = sample();
  for (auto _ : state)
    benchmark::DoNotOptimize(vq::shell::serve_asset(*s.store, "/assets/chunk-7.js",
                                                    vq::shell::content_security_policy(), vq::shell::random_nonce));
}
BENCHMARK(BM_ServeScript);

}  // namespace
