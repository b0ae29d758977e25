// The JPEG fitting helpers on a 6000 × 4000 photo stored as PNG and as JPEG,
// each against a baseline run in the same process: one plain decode of the
// same bytes plus one TurboJPEG encode of the whole decoded image at quality
// 84. Counters:
//   x_baseline  helper time over baseline time (thread CPU time, alternating
//               order); the thumbnail should stay at or under 1.0, the ladder
//               forced through all four steps at or under 1.5
//   x_decoded   peak resident growth of the ladder over the decoded image's
//               size, measured in a forked child; at or under 2.0
// And ordinary pictures (a 4000 × 3000 JPEG, a 2000 × 2000 PNG, a 6000 × 4000
// progressive JPEG as many photo tools write it) through the thumbnail and
// the page still against the libraries' own whole decode of the same bytes
// (TurboJPEG; libpng's simplified reader), a yardstick no change here moves,
// so one build's ratio can be set beside another's:
//   x_library   helper time over that decode (thread CPU time, alternating
//               order); a change of the decoding path must not raise it
//   helper_ms   the helper's own thread CPU time per picture
#include <benchmark/benchmark.h>
#include <png.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "bench_memory.hpp"
#include "support/image_fixtures.hpp"
#include "util/image.hpp"

namespace {

using vq::test::Raster;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;

// Smooth colour fields, finer texture and a little noise: compresses and
// decodes roughly like a photograph.
Raster make_photo(std::uint32_t width = kWidth, std::uint32_t height = kHeight) {
  std::vector<double> sx(std::size_t{width} * 3), cy(height), diag(width + height);
  for (std::uint32_t x = 0; x < width; ++x)
    for (unsigned c = 0; c < 3; ++c) sx[x * 3 + c] = std::sin(x / 300.0 + c);
  for (std::uint32_t y = 0; y < height; ++y) cy[y] = std::cos(y / 200.0);
  for (std::size_t i = 0; i < diag.size(); ++i) diag[i] = std::sin(static_cast<double>(i) / 37.0);
  return Raster::make(width, height, 3, 8, [&](std::uint32_t x, std::uint32_t y, unsigned c) {
    std::uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (c * 83492791u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    const double v = 128 + 60 * sx[x * 3 + c] * cy[y] + 30 * diag[x + y] + static_cast<double>(h % 17) - 8;
    return static_cast<unsigned>(std::clamp(v, 0.0, 255.0));
  });
}

struct Photo {
  std::string png;
  std::string jpeg;
};

const Photo& photo() {
  static const Photo p = [] {
    Raster r = make_photo();
    return Photo{vq::test::png_bytes(r), vq::test::jpeg_bytes(r, 90)};
  }();
  return p;
}

const std::string& source(bool png) { return png ? photo().png : photo().jpeg; }

using vq::bench::thread_cpu_seconds;

// One plain decode plus one TurboJPEG encode of the whole image at 84 (held
// whole: past the bound a fitted decode keeps to).
std::size_t baseline(const std::string& bytes) {
  auto img = vq::image::decode(bytes, std::size_t{512} << 20);
  if (!img) return 0;
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, img->samples8.get(), static_cast<int>(img->width), 0, static_cast<int>(img->height), TJPF_RGB, &out,
              &size, TJSAMP_444, 84, 0);
  tjFree(out);
  tjDestroy(tj);
  return size;
}

// Thread CPU times of `helper` and `base` over the benchmark's iterations,
// run in alternating order.
struct Times {
  double helper = 0, base = 0;
};

template <typename Helper, typename Base>
Times alternating(benchmark::State& state, Helper helper, Base base) {
  Times t;
  bool helper_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool run_helper = (k == 0) == helper_first;
      const double t0 = thread_cpu_seconds();
      std::size_t n = run_helper ? helper() : base();
      (run_helper ? t.helper : t.base) += thread_cpu_seconds() - t0;
      benchmark::DoNotOptimize(n);
    }
    helper_first = !helper_first;
  }
  return t;
}

template <typename Helper>
void ratio_against_baseline(benchmark::State& state, Helper helper) {
  const std::string& bytes = source(state.range(0) == 1);
  const Times t = alternating(state, [&] { return helper(bytes); }, [&] { return baseline(bytes); });
  state.counters["x_baseline"] = t.base > 0 ? t.helper / t.base : 0;
  state.SetLabel(state.range(0) == 1 ? "png" : "jpeg");
}

void BM_ThumbnailVsBaseline(benchmark::State& state) {
  ratio_against_baseline(state, [](const std::string& b) { return vq::image::encode_jpeg_thumbnail(b)->size(); });
}

// A bound of 0: every step runs, as for a photo that never fits.
void BM_LadderAllStepsVsBaseline(benchmark::State& state) {
  ratio_against_baseline(state,
                         [](const std::string& b) { return vq::image::encode_jpeg_upload_ladder_within(b, 0)->size(); });
}

// Peak resident growth of the ladder in a forked child, over the decoded size.
void BM_LadderPeakMemory(benchmark::State& state) {
  const std::string& bytes = source(state.range(0) == 1);
  const double decoded = static_cast<double>(kWidth) * kHeight * 3;
  double ratio = 0;
  for (auto _ : state) {
    const std::size_t growth = vq::bench::peak_growth_in_child(
        [&] { return vq::image::encode_jpeg_upload_ladder_within(bytes, 0).has_value(); });
    if (growth == 0) {
      state.SkipWithError("the child could not measure");
      return;
    }
    ratio = static_cast<double>(growth) / decoded;
  }
  state.counters["x_decoded"] = ratio;
  state.SetLabel(state.range(0) == 1 ? "png" : "jpeg");
}

// The ordinary pictures: a 4000 × 3000 JPEG (0), a 2000 × 2000 PNG (1) and a
// 6000 × 4000 progressive JPEG (2).
const std::string& ordinary(int which) {
  static const std::string jpeg = vq::test::jpeg_bytes(make_photo(4000, 3000), 90);
  static const std::string png_bytes = vq::test::png_bytes(make_photo(2000, 2000));
  static const std::string progressive = vq::test::jpeg_bytes(make_photo(6000, 4000), 90, true);
  return which == 1 ? png_bytes : which == 2 ? progressive : jpeg;
}

// The library's own decode of the whole picture to RGB, into a buffer made
// once and written before the first run: no page of it is faulted in while
// timed, which on a busy machine would swamp the decode.
std::size_t library_decode(const std::string& bytes, bool png) {
  static std::vector<unsigned char> rgb(std::size_t{6000} * 4000 * 3, 1);
  if (!png) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    tjDecompressHeader3(tj, data, bytes.size(), &w, &h, &subsamp, &colorspace);
    tjDecompress2(tj, data, bytes.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
    tjDestroy(tj);
    return std::size_t(w) * h * 3;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return 0;
  image.format = PNG_FORMAT_RGB;
  const std::size_t size = PNG_IMAGE_SIZE(image);
  png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr);
  png_image_free(&image);
  return size;
}

template <typename Helper>
void ratio_against_library(benchmark::State& state, Helper helper) {
  const int which = static_cast<int>(state.range(0));
  const bool png = which == 1;
  const std::string& bytes = ordinary(which);
  const Times t = alternating(state, [&] { return helper(bytes); }, [&] { return library_decode(bytes, png); });
  state.counters["x_library"] = t.base > 0 ? t.helper / t.base : 0;
  state.counters["helper_ms"] = t.helper * 1000 / static_cast<double>(state.iterations());
  state.SetLabel(png ? "png 2000 x 2000" : which == 2 ? "progressive jpeg 6000 x 4000" : "jpeg 4000 x 3000");
}

void BM_OrdinaryThumbnailVsLibrary(benchmark::State& state) {
  ratio_against_library(state, [](const std::string& b) { return vq::image::encode_jpeg_thumbnail(b)->size(); });
}

void BM_OrdinaryStillVsLibrary(benchmark::State& state) {
  ratio_against_library(state, [](const std::string& b) { return vq::image::make_still(b, 640)->bytes.size(); });
}

// Argument 1: the PNG source, 0: the JPEG source.
BENCHMARK(BM_ThumbnailVsBaseline)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_LadderAllStepsVsBaseline)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_LadderPeakMemory)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OrdinaryThumbnailVsLibrary)->Arg(1)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_OrdinaryStillVsLibrary)->Arg(1)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
