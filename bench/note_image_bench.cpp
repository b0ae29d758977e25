// Note pictures: checking a data URL of the largest picture against decoding
// its Base64 alone, and turning the picture into a data URL against encoding
// it alone. Each figure is a ratio of thread CPU times taken in alternating
// turns in one run (speed of the check over speed of the bare codec).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "bench_clock.hpp"
#include "canvas/note_image.hpp"
#include "util/crypto.hpp"

namespace {

using vq::bench::thread_cpu_seconds;

struct Inputs {
  std::string bytes;     // a PNG of the largest size a note may carry
  std::string base64;    // its Base64 text
  std::string data_url;  // "data:image/png;base64," and that text
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs out;
    out.bytes.resize(vq::canvas::kNoteImageMaxBytes);
    std::uint32_t x = 12345;
    for (char& c : out.bytes) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    out.bytes.replace(0, 8, std::string("\x89PNG\r\n\x1a\n", 8));
    out.base64 = vq::base64::encode(out.bytes);
    out.data_url = "data:image/png;base64," + out.base64;
    return out;
  }();
  return in;
}

// Runs `check` and `codec` in alternating order; the counter is the codec's
// CPU time over the check's (0.8 or more: the check is fast enough).
// `prepare` builds the check's input untimed.
template <class Prepare, class Check, class Codec>
void ratio(benchmark::State& state, Prepare prepare, Check check, Codec codec, const char* counter) {
  inputs();
  double check_time = 0, codec_time = 0;
  bool check_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == check_first) {
        auto input = prepare();
        const double t0 = thread_cpu_seconds();
        benchmark::DoNotOptimize(check(std::move(input)));
        check_time += thread_cpu_seconds() - t0;
      } else {
        const double t0 = thread_cpu_seconds();
        benchmark::DoNotOptimize(codec());
        codec_time += thread_cpu_seconds() - t0;
      }
    }
    check_first = !check_first;
  }
  state.counters[counter] = check_time > 0 ? codec_time / check_time : 0;
}

void BM_NoteImageLoadVsDecode(benchmark::State& state) {
  ratio(
      state,
      // The caller's own copy of the text is moved in, as a save does.
      [] { return std::optional<std::string>(inputs().data_url); },
      [](std::optional<std::string> text) {
        auto r = vq::canvas::load_note_image(std::move(text));
        return r ? r->size() : 0;
      },
      [] {
        auto r = vq::base64::decode(inputs().base64);
        return r ? r->size() : 0;
      },
      "load_vs_decode");
}

void BM_NoteImageEncodeVsBase64(benchmark::State& state) {
  ratio(
      state, [] { return 0; },
      [](int) { return vq::canvas::encode_note_image_data_url("image/png", inputs().bytes).size(); },
      [] { return vq::base64::encode(inputs().bytes).size(); }, "encode_vs_base64");
}

BENCHMARK(BM_NoteImageLoadVsDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NoteImageEncodeVsBase64)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
