// Our compact JSON writer against Boost.JSON's own serializer on one generated
// document of about 64 MiB (built once, shared by every run).
#include <benchmark/benchmark.h>

#include <time.h>

#include <string>

#include "util/json.hpp"

namespace {

using vq::json::array;
using vq::json::object;
using vq::json::value;

constexpr std::size_t kTargetBytes = 64u << 20;

// A record shaped like what the application writes: ids, Korean and ASCII
// text with escapes, whole and fractional doubles, integers, nesting.
value make_record(std::size_t i) {
  object o;
  o["id"] = "rec-" + std::to_string(i);
  o["title"] = "도면 " + std::to_string(i) + " — 평면도 \"A\"";
  o["note"] = "line one\nline two\t(tab) \\ backslash";
  o["x"] = static_cast<double>(i) * 0.1;
  o["y"] = static_cast<double>(i % 1000);
  o["scale"] = 1e-7 * static_cast<double>(i + 1);
  o["count"] = static_cast<std::int64_t>(i * 7919);
  o["big"] = static_cast<std::uint64_t>(UINT64_MAX - i);
  o["visible"] = (i % 3) != 0;
  o["parent"] = nullptr;
  array pts;
  for (int k = 0; k < 8; ++k) pts.emplace_back(static_cast<double>(i) / (k + 3));
  o["points"] = std::move(pts);
  o["tags"] = array{"cad", "workshare", "레이어"};
  return o;
}

const value& document() {
  static const value doc = [] {
    const std::size_t per_record = vq::json::write(make_record(123456)).size() + 1;
    const std::size_t n = kTargetBytes / per_record + 1;
    array items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back(make_record(i));
    return value(object{{"format", "bench"}, {"items", std::move(items)}});
  }();
  return doc;
}

std::string ours(const value& v) { return vq::json::write(v); }
std::string boost_serialize(const value& v) { return boost::json::serialize(v); }

// Throughput of one writer; `doc_MiB` is the size of its output.
void BM_Write(benchmark::State& state, std::string (*writer)(const value&)) {
  const value& doc = document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = writer(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["doc_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both writers in every iteration, in alternating order, timed by this
// thread's CPU time so a loaded machine skews neither side; `ours_vs_boost`
// is Boost's time over ours (above 1: our writer is faster).
void BM_WriterRatio(benchmark::State& state) {
  const value& doc = document();
  double our_time = 0, their_time = 0;
  bool ours_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool run_ours = (k == 0) == ours_first;
      double t0 = thread_cpu_seconds();
      std::string out = run_ours ? ours(doc) : boost_serialize(doc);
      double t = thread_cpu_seconds() - t0;
      benchmark::DoNotOptimize(out.data());
      (run_ours ? our_time : their_time) += t;
    }
    ours_first = !ours_first;
  }
  state.counters["ours_vs_boost"] = our_time > 0 ? their_time / our_time : 0;
}

BENCHMARK_CAPTURE(BM_Write, ours, &ours)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Write, boost_serialize, &boost_serialize)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_WriterRatio)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
