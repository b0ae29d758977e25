// Render image analysis against plain decoding in the same process:
//   mask_x_decode     load_source_and_mask of a 4000 × 3000 PNG source and a
//                     full-size PNG mask painted over about 10%, over decoding
//                     the two PNGs alone (thread CPU time); at or under 3.0
//   attach_x_decode   read_prompt_attachments of eight 6000 × 4000 JPEG files
//                     over decoding the eight alone; at or under 2.5
//   attach_x_decoded  peak resident growth of that reading (forked child)
//                     over four decoded images; under 1.0
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "bench_memory.hpp"
#include "rendering/analysis_images.hpp"
#include "rendering/mask.hpp"
#include "util/crypto.hpp"
#include "util/image.hpp"

namespace {

using vq::bench::thread_cpu_seconds;
using vq::image::Image;

// Smooth fields with a little noise, decoding roughly like a photograph.
Image photo(std::uint32_t w, std::uint32_t h, std::uint8_t channels) {
  Image img = Image::allocate(w, h, channels, 8);
  std::uint8_t* p = img.samples8.get();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Noise is hashed from the coordinates, with the 32-bit products wrapping, so each run
      // produces the same pixels and encoded inputs stay comparable between runs.
      std::uint32_t n = (x * 73856093u) ^ (y * 19349663u);
      n ^= n >> 13;
      n *= 0x5bd1e995u;
      for (unsigned c = 0; c < channels; ++c) {
        // The waves span 68 to 188 and the noise adds 0 to 16, so v stays within 68 to 204. Adding
        // c shifts the wave per channel, and a fourth channel is written as opaque alpha.
        const double v = 128 + 60 * std::sin(x / 300.0 + c) * std::cos(y / 200.0) + static_cast<double>((n >> c) % 17);
        *p++ = c == 3 ? 255 : static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return img;
}

// The raw PNG bytes are kept beside the data URLs because the baseline decodes them directly,
// while the measured call is handed only the URLs.
struct MaskInputs {
  std::string source_png, mask_png, source_url, mask_url;
};

// Built once, on the first call, and shared afterwards. The caller fetches it before timing
// starts, so drawing and encoding are not measured.
const MaskInputs& mask_inputs() {
  static const MaskInputs in = [] {
    MaskInputs out;
    out.source_png = *vq::image::encode_png(photo(4000, 3000, 3));
    Image mask = Image::allocate(4000, 3000, 4, 8);
    // The loop below writes only inside the ellipse, so this fill is what makes the other pixels
    // transparent.
    std::fill_n(mask.samples8.get(), mask.sample_count(), 0);
    // A painted ellipse of about 10% of the picture.
    for (std::uint32_t y = 0; y < 3000; ++y)
      for (std::uint32_t x = 0; x < 4000; ++x) {
        // Half-axes of 713 and 535 give an area of about 1.2 million pixels out of 12 million,
        // hence the 10%.
        const double dx = (x - 2000.0) / 713.0, dy = (y - 1500.0) / 535.0;
        if (dx * dx + dy * dy <= 1.0) {
          std::uint8_t* px = mask.samples8.get() + (std::size_t{y} * 4000 + x) * 4;
          px[0] = 255, px[1] = 40, px[2] = 200, px[3] = 255;
        }
      }
    out.mask_png = *vq::image::encode_png(mask);
    out.source_url = "data:image/png;base64," + vq::base64::encode(out.source_png);
    out.mask_url = "data:image/png;base64," + vq::base64::encode(out.mask_png);
    return out;
  }();
  return in;
}

// Runs both callables once per iteration and reports total work time over total base time, not a
// mean of per-iteration ratios. Each callable returns a count that depends on its result, which
// keeps the computation from being discarded.
template <typename Work, typename Base>
void ratio(benchmark::State& state, Work work, Base base, const char* counter) {
  double work_time = 0, base_time = 0;
  bool work_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      // With work_first true, k = 0 runs work and k = 1 runs base; with it false the order is
      // reversed.
      const bool run_work = (k == 0) == work_first;
      const double t0 = thread_cpu_seconds();
      std::size_t n = run_work ? work() : base();
      (run_work ? work_time : base_time) += thread_cpu_seconds() - t0;
      benchmark::DoNotOptimize(n);
    }
    work_first = !work_first;
  }
  state.counters[counter] = base_time > 0 ? work_time / base_time : 0;
}

void BM_SelectionGuideVsDecode(benchmark::State& state) {
  const MaskInputs& in = mask_inputs();
  ratio(
      state,
      [&] { return vq::rendering::load_source_and_mask(in.source_url, in.mask_url)->selection_guide_image.size(); },
      [&] {
        auto a = vq::image::decode(in.source_png);
        auto b = vq::image::decode(in.mask_png);
        return a->sample_count() + b->sample_count();
      },
      "mask_x_decode");
}

// Owns the folder: destroying an instance deletes dir, so the one holding the paths must outlive
// every reader of them.
struct AttachInputs {
  std::filesystem::path dir;
  std::vector<std::string> paths;
  std::string jpeg;
  ~AttachInputs() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const AttachInputs& attach_inputs() {
  static const AttachInputs in = [] {
    AttachInputs out;
    out.dir = std::filesystem::temp_directory_path() / ("velqor-bench-" + vq::crypto::uuid_v4());
    std::filesystem::create_directories(out.dir);
    // One encoded picture serves all eight files and also the baseline, which decodes it from
    // memory.
    out.jpeg = *vq::image::encode_jpeg(photo(6000, 4000, 3), 90);
    for (int i = 0; i < 8; ++i) {
      auto p = out.dir / ("photo" + std::to_string(i) + ".jpg");
      // The temporary stream closes at the end of the statement, so the file is flushed before its
      // path is used.
      std::ofstream(p, std::ios::binary) << out.jpeg;
      out.paths.push_back(p.string());
    }
    return out;
  }();
  return in;
}

void BM_AttachmentsVsDecode(benchmark::State& state) {
  const AttachInputs& in = attach_inputs();
  ratio(
      state,
      [&] { return vq::rendering::read_prompt_attachments(in.paths)["attachments"].as_array().size(); },
      [&] {
        std::size_t n = 0;
        // Each held whole: past the bound a fitted decode keeps to.
        for (int i = 0; i < 8; ++i) n += vq::image::decode(in.jpeg, std::size_t{512} << 20)->sample_count();
        return n;
      },
      "attach_x_decode");
}

void BM_AttachmentsPeakMemory(benchmark::State& state) {
  const AttachInputs& in = attach_inputs();
  // At one byte per sample this is 4 × 72,000,000 = 288,000,000 bytes, half of what all eight
  // decoded pictures would take.
  const double four_decoded = 4.0 * 6000 * 4000 * 3;
  double share = 0;
  for (auto _ : state) {
    const std::size_t growth = vq::bench::peak_growth_in_child(
        [&] { return vq::rendering::read_prompt_attachments(in.paths)["attachments"].as_array().size() == 8; });
    // Zero counts as a failed measurement; otherwise it would be reported as a perfect share.
    if (growth == 0) {
      state.SkipWithError("the child could not measure");
      return;
    }
    share = static_cast<double>(growth) / four_decoded;
  }
  state.counters["attach_x_decoded"] = share;
}

// Even iteration counts let work and baseline go first equally often in ratio.
BENCHMARK(BM_SelectionGuideVsDecode)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_AttachmentsVsDecode)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AttachmentsPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
