// The viewer-curves envelope, each figure against a baseline timed in the
// same run by this thread's CPU time, in alternating order after one untimed
// round each:
// - straight polylines (64 MiB): `envelope_vs_dom` is the build's time over
//   a RapidJSON DOM parse of the same bytes (target at most 1);
// - bulge-heavy and instance-heavy bundles (below the vertex limit):
//   `per_vertex_vs_loop` is the build's time over a plain loop making the
//   same number of points, one cos and sin per point for arcs, one 4 x 4
//   transform and float rounding per point for placements (target at most 2);
// - `rss_vs_input_plus_envelope`: a build's peak memory growth in a forked
//   child over the input plus the envelope (target at most 2).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "bench_memory.hpp"
#include "transfer/viewer_curves.hpp"
#include "util/error.hpp"

namespace {

using vq::bench::thread_cpu_seconds;

enum class Shape { straight, bulges, instances };

struct Input {
  std::string bytes;
  std::uint64_t vertices = 0;  // output vertices
};

std::string coord(std::uint64_t i) { return std::to_string(i % 100000) + "." + std::to_string(i % 997); }

Input make_input(Shape shape) {
  Input in;
  std::string& s = in.bytes;
  if (shape == Shape::straight) {
    s = R"({"schemaVersion":"1","curves":[)";
    for (std::uint64_t c = 0; s.size() < (64u << 20) - 4096; ++c) {
      s += c ? ",{\"points\":[" : "{\"points\":[";
      for (int p = 0; p < 40; ++p) {
        s += (p ? "," : "") + coord(c * 40 + p) + "," + coord(c * 7 + p) + ",0";
      }
      s += R"(],"layerColor":{"r":30,"g":41,"b":59}})";
      in.vertices += 40;
    }
    s += "]}";
  } else if (shape == Shape::bulges) {
    // 50,000 curves of 10 points and 9 half circles: 541 vertices each.
    s = R"({"curves":[)";
    for (int c = 0; c < 50000; ++c) {
      s += c ? ",{\"points\":[" : "{\"points\":[";
      for (int p = 0; p < 10; ++p) s += (p ? "," : "") + std::to_string(c % 500 + p) + "," + std::to_string(c / 500) + ",0";
      s += R"(],"bulges":[1,1,1,1,1,1,1,1,1]})";
      in.vertices += 541;
    }
    s += "]}";
  } else {
    // 250,000 placements of a definition with 4 curves of 30 points.
    s = R"({"definitions":{"d":{"curves":[)";
    for (int c = 0; c < 4; ++c) {
      s += c ? ",{\"points\":[" : "{\"points\":[";
      for (int p = 0; p < 30; ++p) s += (p ? "," : "") + coord(c * 30 + p) + "," + coord(p) + ",0";
      s += "]}";
    }
    s += R"(]}},"instances":[)";
    for (int i = 0; i < 250000; ++i)
      s += std::string(i ? "," : "") + R"({"definitionId":"d","transform":[0.5,0,0,)" + std::to_string(i % 1000) +
           ",0,0.5,0," + std::to_string(i / 1000) + ",0,0,1,0,0,0,0,1]}";
    s += "]}";
    in.vertices = 250000ull * 120;
  }
  malloc_trim(0);
  return in;
}

std::size_t build(const Input& in) {
  try {
    auto envelope = vq::transfer::build_viewer_curves_envelope(in.bytes);
    benchmark::DoNotOptimize(envelope.data());
    return envelope.size();
  } catch (const vq::Error&) {
    return 0;
  }
}

void dom_baseline(const Input& in) {
  rapidjson::Document doc;
  doc.Parse(in.bytes.data(), in.bytes.size());
  if (doc.HasParseError()) std::abort();
  benchmark::DoNotOptimize(doc.MemberCount());
}

// The same number of points made the plain way.
void loop_baseline(const Input& in, Shape shape) {
  std::vector<float> out(3 * in.vertices);
  float* p = out.data();
  if (shape == Shape::bulges) {
    const double r = 0.5, a = M_PI / 60;
    for (std::uint64_t i = 0; i < in.vertices; ++i) {
      const double t = static_cast<double>(i % 60) * a;
      *p++ = static_cast<float>(1.0 + r * std::cos(t));
      *p++ = static_cast<float>(2.0 + r * std::sin(t));
      *p++ = 0.0f;
    }
  } else {
    std::array<double, 16> m{0.5, 0, 0, 3, 0, 0.5, 0, 4, 0, 0, 1, 0, 0, 0, 0, 1};
    for (std::uint64_t i = 0; i < in.vertices; ++i) {
      const double x = static_cast<double>(i % 1000), y = static_cast<double>(i % 37), z = 0;
      m[3] = static_cast<double>(i / 120 % 1000);
      *p++ = static_cast<float>(((m[0] * x + m[1] * y) + m[2] * z) + m[3]);
      *p++ = static_cast<float>(((m[4] * x + m[5] * y) + m[6] * z) + m[7]);
      *p++ = static_cast<float>(((m[8] * x + m[9] * y) + m[10] * z) + m[11]);
    }
  }
  benchmark::DoNotOptimize(out.data());
}
void BM_ViewerEnvelope(benchmark::State& state, Shape shape) {
  const Input in = make_input(shape);
  const auto rss = static_cast<double>(vq::bench::peak_growth_in_child([&] { return build(in) != 0; }));
  const std::size_t envelope_bytes = build(in);
  if (envelope_bytes == 0) {
    state.SkipWithError("the build refused the generated bundle");
    return;
  }
  auto baseline = [&] { shape == Shape::straight ? dom_baseline(in) : loop_baseline(in, shape); };
  baseline();
  double build_time = 0, base_time = 0;
  bool build_first = true;
  for (auto _ : state) {
    double this_build = 0;
    for (int k = 0; k < 2; ++k) {
      const bool run_build = (k == 0) == build_first;
      double t0 = thread_cpu_seconds();
      if (run_build)
        build(in);
      else
        baseline();
      double t = thread_cpu_seconds() - t0;
      (run_build ? build_time : base_time) += t;
      if (run_build) this_build = t;
    }
    build_first = !build_first;
    state.SetIterationTime(this_build);
  }
  const double ratio = base_time > 0 ? build_time / base_time : 0;
  state.counters[shape == Shape::straight ? "envelope_vs_dom" : "per_vertex_vs_loop"] = ratio;
  state.counters["rss_vs_input_plus_envelope"] = rss / static_cast<double>(in.bytes.size() + envelope_bytes);
  state.counters["vertices_M"] = static_cast<double>(in.vertices) / 1e6;
  state.counters["input_MiB"] = static_cast<double>(in.bytes.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(in.bytes.size() * state.iterations()));
}

BENCHMARK_CAPTURE(BM_ViewerEnvelope, straight_64MiB, Shape::straight)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_ViewerEnvelope, bulge_heavy, Shape::bulges)->Iterations(2)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_ViewerEnvelope, instance_heavy, Shape::instances)->Iterations(2)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
