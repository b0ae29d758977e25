// Stills for the page: making the pictures of a list (decoded, reduced to a
// 56 × 42 card at twice the pixel ratio and written again) against the bare
// decode of the same pictures, the baseline any path must pay. Each figure
// is a ratio of thread CPU times taken in alternating turns in one run
// (baseline time over still time: 0.8 or more means reducing and writing
// again costs little beside reading the picture; a JPEG, decoded at a
// reduced scale, should be well above 1).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/pictures.hpp"
#include "bench_clock.hpp"
#include "support/image_fixtures.hpp"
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

// The decode lanes' prediction against what each shape costs: the thread CPU
// time of a 112-pixel still, made as the picture service makes it (within
// its CPU budget), of pictures of every shape the lanes must tell apart,
// each over that of a 1024 x 1024 PNG, the largest plain picture the small
// lane is for, in the same run. Each shape's figure is named by the lane its
// predicted cost sends it to; `slowest_small_over_reference` is the slowest
// picture sent to the small lane over the reference (at most 1: nothing
// slower than the reference holds a small lane).
void BM_DecodeCostPrediction(benchmark::State& state) {
  namespace test = vq::test;
  struct Shape {
    const char* name;
    std::string bytes;
  };
  static const std::vector<Shape> shapes = [] {
    const auto photo = test::Raster::gradient(1024, 768);
    const auto square = test::Raster::gradient(1024, 1024);
    return std::vector<Shape>{
        {"png_32x24", test::png_bytes(test::Raster::gradient(32, 24))},
        {"jpeg_1024x768", test::jpeg_bytes(photo, 85)},
        {"png_1024x1024", test::png_bytes(square)},
        {"progressive_jpeg_1024x768", test::jpeg_bytes(photo, 85, true)},
        {"interlaced_png_1024x1024", test::png_bytes(square, true)},
        {"lossless_webp_1024x1024", test::webp_bytes(square, true)},
        {"png_1x1048576", test::zero_png_bytes(1, 1 << 20, 8, 0)},
        {"png_1048576x1", test::zero_png_bytes(1 << 20, 1, 8, 0)},
        {"png_32x32_in_700042_chunks", test::png_in_chunks(test::png_bytes(test::Raster::gradient(32, 32)), 700'042)},
        {"progressive_jpeg_4000x3000", test::jpeg_bytes(test::Raster::gradient(4000, 3000), 85, true)},
        {"png_8192x8192", test::blank_png_bytes(8192, 8192)},
    };
  }();
  constexpr std::size_t kReference = 2;
  std::vector<double> cpu(shapes.size(), 0);
  const std::atomic<bool> asked{false};
  for (auto _ : state)
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      const double t0 = thread_cpu_seconds();
      benchmark::DoNotOptimize(image::make_still(shapes[i].bytes, kCardSide, nullptr, image::kMaxDecodedBytes,
                                                 {vq::pictures::kDecodeCpuBudget, &asked}));
      cpu[i] += thread_cpu_seconds() - t0;
    }
  double slowest_small = 0;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const auto cost = vq::pictures::decode_cost(shapes[i].bytes, shapes[i].bytes.size(), {kCardSide, true});
    const bool small = cost <= vq::pictures::kSmallDecodeCost;
    const double ratio = cpu[i] / cpu[kReference];
    if (small) slowest_small = std::max(slowest_small, ratio);
    state.counters[std::string(shapes[i].name) + (small ? "_small" : "_costly")] = ratio;
  }
  state.counters["reference_ms"] = cpu[kReference] * 1000 / static_cast<double>(state.iterations());
  state.counters["slowest_small_over_reference"] = slowest_small;
}
BENCHMARK(BM_DecodeCostPrediction)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
