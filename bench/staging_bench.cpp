// Staging the chunks of a 256 MiB split (64 chunks) against what it cannot
// avoid: gzip level 1 of the same chunks plus, per chunk, one write and fsync
// of the compressed bytes to a new file, timed in the same iteration in
// alternating order. `stage_vs_baseline` is the staging's wall time over the
// baseline's (the target is at most 1.3).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bundle_gen.hpp"
#include "transfer/transfer_staging.hpp"
#include "util/gzip.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kChunks = 64;
constexpr std::size_t kChunkBytes = std::size_t(4) << 20;

std::vector<std::string> make_chunks() {
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < kChunks; ++i) {
    // Four shapes in turn, so the compressor meets varied text.
    auto shape = static_cast<vq::test::BundleShape>(i % 4);
    auto text = vq::test::make_bundle(shape, kChunkBytes - 4096);
    text.resize(kChunkBytes, ' ');
    chunks.push_back(std::move(text));
  }
  return chunks;
}

void baseline(const std::vector<std::string>& chunks, const stdfs::path& dir) {
  stdfs::create_directory(dir);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto gz = vq::gzip::compress(chunks[i]);
    const auto path = dir / ("chunk-" + std::to_string(i) + ".json.gz");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, gz.data(), gz.size()) != static_cast<ssize_t>(gz.size()) || ::fsync(fd) != 0)
      std::abort();
    ::close(fd);
  }
  stdfs::remove_all(dir);
}

void stage(std::vector<std::string> chunks, const stdfs::path& root) {
  auto staged = vq::transfer::stage_transfer_chunks(root, std::move(chunks));
  benchmark::DoNotOptimize(staged.paths.data());
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_StageTransferChunks(benchmark::State& state) {
  const auto chunks = make_chunks();
  char tmpl[] = "/tmp/velqor-staging-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const stdfs::path work(tmpl);
  const auto root = work / "send-mode-bundles";
  stage(chunks, root);
  baseline(chunks, work / "baseline");
  double stage_time = 0, base_time = 0;
  bool stage_first = true;
  for (auto _ : state) {
    double this_stage = 0;
    for (int k = 0; k < 2; ++k) {
      const bool run_stage = (k == 0) == stage_first;
      // The staging consumes its chunks: the copy is made before the clock starts.
      std::vector<std::string> copy;
      if (run_stage) copy = chunks;
      const auto t0 = std::chrono::steady_clock::now();
      if (run_stage)
        stage(std::move(copy), root);
      else
        baseline(chunks, work / "baseline");
      const double t = seconds_since(t0);
      (run_stage ? stage_time : base_time) += t;
      if (run_stage) this_stage = t;
    }
    stage_first = !stage_first;
    state.SetIterationTime(this_stage);
  }
  stdfs::remove_all(work);
  state.counters["stage_vs_baseline"] = base_time > 0 ? stage_time / base_time : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(kChunks * kChunkBytes * state.iterations()));
}

BENCHMARK(BM_StageTransferChunks)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
