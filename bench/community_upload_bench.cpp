// Post videos: checking and decoding a data URL of the largest video a post
// may carry, once as one line and once broken every 76 characters, against
// decoding its bare Base64. The speed figure is a ratio of thread CPU times
// taken in alternating turns in one run (the bare decoding's time over the
// check's: 0.7 or more is fast enough); the memory figure is the check's
// peak resident growth over the decoded size, in a forked child.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_clock.hpp"
#include "bench_memory.hpp"
#include "community/uploads.hpp"
#include "util/crypto.hpp"

namespace {

using vq::bench::thread_cpu_seconds;

struct Inputs {
  std::string base64;      // of 50 MiB of noise
  std::string one_line;    // "data:video/mp4;base64," and that text
  std::string wrapped;     // the same with "\r\n" after every 76 characters
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs out;
    std::string bytes(vq::community::kVideoMaxBytes, '\0');
    std::uint32_t x = 12345;
    for (char& c : bytes) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    out.base64 = vq::base64::encode(bytes);
    out.one_line = "data:video/mp4;base64," + out.base64;
    out.wrapped = "data:video/mp4;base64,";
    out.wrapped.reserve(out.one_line.size() + out.base64.size() / 76 * 2 + 2);
    for (std::size_t i = 0; i < out.base64.size(); i += 76) {
      if (i) out.wrapped += "\r\n";
      out.wrapped.append(out.base64, i, 76);
    }
    return out;
  }();
  return in;
}

const std::string& data_url(const benchmark::State& state) {
  return state.range(0) == 1 ? inputs().wrapped : inputs().one_line;
}

// The command owns its copy of the text, so the check gets one moved in; the
// copy is made untimed.
void BM_VideoDataUrlVsDecode(benchmark::State& state) {
  const std::string& text = data_url(state);
  double check_time = 0, codec_time = 0;
  bool check_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == check_first) {
        std::string own = text;
        const double t0 = thread_cpu_seconds();
        auto video = vq::community::decode_video_data_url(std::move(own));
        benchmark::DoNotOptimize(video.bytes.data());
        check_time += thread_cpu_seconds() - t0;
      } else {
        const double t0 = thread_cpu_seconds();
        auto bytes = vq::base64::decode(inputs().base64);
        benchmark::DoNotOptimize(bytes->data());
        codec_time += thread_cpu_seconds() - t0;
      }
    }
    check_first = !check_first;
  }
  state.counters["check_vs_decode"] = check_time > 0 ? codec_time / check_time : 0;
  state.SetLabel(state.range(0) == 1 ? "76 columns" : "one line");
}

void BM_VideoDataUrlPeakMemory(benchmark::State& state) {
  const std::string& text = data_url(state);
  double ratio = 0;
  for (auto _ : state) {
    const std::size_t growth = vq::bench::peak_growth_in_child(
        [&] { return std::string(text); },
        [](std::string& own) {
          return vq::community::decode_video_data_url(std::move(own)).bytes.size() == vq::community::kVideoMaxBytes;
        });
    if (growth == 0) {
      state.SkipWithError("the child could not measure");
      return;
    }
    ratio = static_cast<double>(growth) / static_cast<double>(vq::community::kVideoMaxBytes);
  }
  state.counters["x_decoded"] = ratio;
  state.SetLabel(state.range(0) == 1 ? "76 columns" : "one line");
}

// Argument 0: one line, 1: broken every 76 characters.
BENCHMARK(BM_VideoDataUrlVsDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_VideoDataUrlPeakMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
