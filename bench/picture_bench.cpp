// Stills for the page: making the pictures of a list (decoded, reduced to a
// 56 × 42 card at twice the pixel ratio and written again) against the bare
// decode of the same pictures, the baseline any path must pay. Each figure
// is a ratio of thread CPU times taken in alternating turns in one run
// (baseline time over still time: 0.8 or more means reducing and writing
// again costs little beside reading the picture; a JPEG, decoded at a
// reduced scale, should be well above 1).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "util/image.hpp"

namespace {

using vq::bench::thread_cpu_seconds;
namespace image = vq::image;

constexpr std::uint32_t kCardSide = 112;

// A list of `count` distinct pictures of side × side, grey (PNG) or colour
// (JPEG).
std::vector<std::string> list_of(int count, std::uint32_t side, bool jpeg) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    auto img = image::Image::allocate(side, side, jpeg ? 3 : 1, 8);
    const std::size_t n = img.sample_count();
    for (std::size_t k = 0; k < n; ++k) img.samples8[k] = static_cast<std::uint8_t>((k / 97 + static_cast<std::size_t>(i) * 13) & 0xFF);
    out.push_back(jpeg ? *image::encode_jpeg(img, 85) : *image::encode_png(img));
  }
  return out;
}

void ratio(benchmark::State& state, const std::vector<std::string>& pictures) {
  double still_time = 0, decode_time = 0;
  bool still_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool still = (k == 0) == still_first;
      const double t0 = thread_cpu_seconds();
      for (const auto& p : pictures) {
        if (still) benchmark::DoNotOptimize(image::make_still(p, kCardSide));
        else benchmark::DoNotOptimize(image::decode(p));
      }
      (still ? still_time : decode_time) += thread_cpu_seconds() - t0;
    }
    still_first = !still_first;
  }
  state.counters["decode_over_still"] = still_time > 0 ? decode_time / still_time : 0;
  state.counters["still_ms_per_picture"] =
      still_time * 1000 / (static_cast<double>(state.iterations()) * static_cast<double>(pictures.size()));
}

void BM_ListStillsPng(benchmark::State& state) {
  static const auto pictures = list_of(12, 4096, false);
  ratio(state, pictures);
}
BENCHMARK(BM_ListStillsPng)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ListStillsJpeg(benchmark::State& state) {
  static const auto pictures = list_of(12, 3000, true);
  ratio(state, pictures);
}
BENCHMARK(BM_ListStillsJpeg)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
