// The bundle split against a DOM parse of the same bytes with RapidJSON (for
// the gzip form: the inflate plus that parse), both timed in every iteration
// in alternating order by this thread's CPU time, after one untimed round each. `split_vs_dom` is the split's
// time over the baseline's (the target is at most 2). The 256 MiB runs also
// measure the split's peak memory in a forked child: `rss_vs_input` is its
// peak resident growth over the bundle's JSON size (the target is at most 3).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <string>

#include "bench_clock.hpp"
#include "bench_memory.hpp"
#include "support/bundle_gen.hpp"
#include "transfer/bundle_split.hpp"
#include "util/error.hpp"
#include "util/gzip.hpp"

namespace {

using vq::test::BundleShape;

struct Input {
  std::string bytes;
  std::string name;
  std::size_t json_bytes = 0;
};

// The 256 MiB bundles stay a little under the limit: every chunk repeats the
// bundle's other members, and all chunks together must fit in 256 MiB.
Input make_input(BundleShape shape, bool gzipped, std::size_t mib) {
  std::size_t bytes = mib << 20;
  if (mib == 256) bytes -= 4u << 20;
  Input in;
  in.bytes = vq::test::make_bundle(shape, bytes);
  in.json_bytes = in.bytes.size();
  in.name = "bundle.json";
  if (gzipped) {
    in.bytes = vq::gzip::compress(in.bytes);
    in.name = "bundle.json.gz";
  }
  malloc_trim(0);
  return in;
}

using vq::bench::thread_cpu_seconds;

void dom_baseline(const Input& in) {
  std::string inflated;
  std::string_view text = in.bytes;
  if (in.name.ends_with(".gz")) {
    inflated = vq::gzip::gunzip_capped(in.bytes, vq::transfer::kMaxSplitInputBytes);
    text = inflated;
  }
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) std::abort();
  benchmark::DoNotOptimize(doc.MemberCount());
}

// The number of chunks; 0 when the split refused the bundle.
std::size_t split(const Input& in) {
  try {
    auto chunks = vq::transfer::split_bundle_for_import(in.name, in.bytes);
    benchmark::DoNotOptimize(chunks.data());
    return chunks.size();
  } catch (const vq::Error&) {
    return 0;
  }
}
void BM_BundleSplit(benchmark::State& state, BundleShape shape, bool gzipped) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const Input in = make_input(shape, gzipped, mib);
  // Measured first, while no earlier round has left memory to reuse.
  if (mib == 256)
    state.counters["rss_vs_input"] = static_cast<double>(vq::bench::peak_growth_in_child([&] { return split(in) != 0; })) /
                                      static_cast<double>(in.json_bytes);
  // One untimed round of each, so both meet an allocator that has seen the work.
  if (split(in) == 0) {
    state.SkipWithError("the split refused the generated bundle");
    return;
  }
  dom_baseline(in);
  double split_time = 0, dom_time = 0;
  std::size_t chunks = 0;
  bool split_first = true;
  for (auto _ : state) {
    double this_split = 0;
    for (int k = 0; k < 2; ++k) {
      const bool run_split = (k == 0) == split_first;
      double t0 = thread_cpu_seconds();
      if (run_split)
        chunks = split(in);
      else
        dom_baseline(in);
      double t = thread_cpu_seconds() - t0;
      (run_split ? split_time : dom_time) += t;
      if (run_split) this_split = t;
    }
    split_first = !split_first;
    state.SetIterationTime(this_split);
  }
  state.counters["split_vs_dom"] = dom_time > 0 ? split_time / dom_time : 0;
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["json_MiB"] = static_cast<double>(in.json_bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(in.json_bytes * state.iterations()));
}

// Every shape at every size; fewer rounds for the big ones.
const bool registered = [] {
  struct Shape {
    const char* name;
    BundleShape shape;
    bool gzipped;
  };
  const Shape shapes[] = {{"flat", BundleShape::flat, false},
                          {"value_dense", BundleShape::value_dense, false},
                          {"instance_heavy", BundleShape::instance_heavy, false},
                          {"semantic_heavy", BundleShape::semantic_heavy, false},
                          {"flat_gzip", BundleShape::flat, true}};
  const std::pair<int, int> sizes[] = {{16, 8}, {64, 4}, {256, 2}};
  for (const auto& [mib, rounds] : sizes)
    for (const auto& s : shapes)
      benchmark::RegisterBenchmark((std::string("BM_BundleSplit/") + s.name).c_str(), BM_BundleSplit, s.shape, s.gzipped)
          ->Arg(mib)
          ->Iterations(rounds)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime();
  return true;
}();

}  // namespace
