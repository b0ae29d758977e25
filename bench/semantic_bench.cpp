// The semantic evidence of an exported bundle and the attachment of semantic
// objects, each against a DOM baseline over the same bytes in the same run,
// timed by this thread's CPU time in alternating order after one untimed
// round each.
//   BM_SemanticEvidence: `evidence_vs_parse` is parse_semantic_evidence over
//   json::parse of the bundle (the target is at most 1.5); for 64 MiB,
//   `rss_vs_input` is the peak memory of the evidence in a forked child, the
//   bundle's bytes included, over the bundle's size (at most 2).
//   BM_AttachSemanticObjects: `attach_vs_dom` is attach_semantic_objects with
//   50,000 objects over parsing the bundle, setting the three keys and writing
//   it with our JSON layer (at most 1.3).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bench_clock.hpp"
#include "support/bundle_gen.hpp"
#include "transfer/semantic_evidence.hpp"
#include "transfer/semantic_objects.hpp"
#include "util/json.hpp"

namespace {

using vq::bench::thread_cpu_seconds;
namespace json = vq::json;

// 50,000 instances of 100 definitions nested three levels (each instance
// reaches 140 vertices), a few meshes before them, and texts filling the rest:
// more elements than the evidence budget.
std::string instance_heavy(std::size_t bytes) {
  auto vertices = [](int n, int seed) {
    std::string v = "[";
    for (int i = 0; i < n * 3; ++i) v += fmt::format("{}{}.{}", i ? "," : "", (i * 7 + seed) % 1000, i % 10);
    return v + "]";
  };
  const std::string m = "[1,0,0,12.5,0,1,0,-3.25,0,0,1,0.5,0,0,0,1]";
  std::string s = R"({"schemaVersion":"3.1","source":{"platform":"revit"},"units":"mm","definitions":{)";
  for (int d = 0; d < 100; ++d) {
    if (d) s += ",";
    s += fmt::format(R"("d{}":{{"meshes":[{{"vertices":{}}}])", d, vertices(d < 33 ? 20 : d < 66 ? 20 : 40, d));
    if (d < 33)
      s += fmt::format(R"(,"nestedInstances":[{{"definitionId":"d{}","transform":{}}},{{"definitionId":"d{}","transform":{}}}])",
                       33 + d, m, 33 + (d + 1) % 33, m);
    else if (d < 66)
      s += fmt::format(R"(,"nestedInstances":[{{"definitionId":"d{}","transform":{}}}])", 66 + (d - 33), m);
    s += "}";
  }
  s += R"(},"meshes":[)";
  for (int i = 0; i < 2000; ++i)
    s += fmt::format(R"({}{{"id":"m{}","sourceObjectIds":["s{}"],"vertices":{}}})", i ? "," : "", i, i, vertices(8, i));
  s += R"(],"instances":[)";
  for (int i = 0; i < 50'000; ++i)
    s += fmt::format(R"({}{{"id":"i{}","layerName":"A-WALL","definitionId":"d{}","transform":{}}})", i ? "," : "", i,
                     i % 33, m);
  s += R"(],"texts":[)";
  for (int i = 0; s.size() + 200 < bytes; ++i)
    s += fmt::format(R"({}{{"id":"t{}","name":"문자 {}","vertices":{}}})", i ? "," : "", i, i, vertices(4, i));
  return s + "]}";
}

struct Input {
  std::string bytes;
};

Input make_input(bool instances, std::size_t mib) {
  Input in;
  in.bytes = instances ? instance_heavy(mib << 20) : vq::test::make_bundle(vq::test::BundleShape::flat, mib << 20);
  malloc_trim(0);
  return in;
}

void dom_parse(const std::string& bytes) {
  auto v = json::parse(bytes);
  benchmark::DoNotOptimize(v.as_object().size());
}

void evidence(const std::string& bytes) {
  auto e = vq::transfer::parse_semantic_evidence(bytes);
  benchmark::DoNotOptimize(e.size());
}

// Peak memory of one evidence parse in a child, the bundle's bytes included.
double evidence_peak_bytes(const Input& in) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    evidence(in.bytes);
    getrusage(RUSAGE_SELF, &after);
    long grown_kib = after.ru_maxrss - before.ru_maxrss;
    (void)!write(fds[1], &grown_kib, sizeof grown_kib);
    _exit(0);
  }
  close(fds[1]);
  long grown_kib = -1;
  (void)!read(fds[0], &grown_kib, sizeof grown_kib);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return static_cast<double>(grown_kib) * 1024.0 + static_cast<double>(in.bytes.size());
}

template <typename A, typename B>
void alternate(benchmark::State& state, A measured, B baseline, const char* ratio) {
  measured();
  baseline();
  double mine = 0, base = 0;
  bool mine_first = true;
  for (auto _ : state) {
    double this_round = 0;
    for (int k = 0; k < 2; ++k) {
      const bool run_mine = (k == 0) == mine_first;
      const double t0 = thread_cpu_seconds();
      if (run_mine)
        measured();
      else
        baseline();
      const double t = thread_cpu_seconds() - t0;
      (run_mine ? mine : base) += t;
      if (run_mine) this_round = t;
    }
    mine_first = !mine_first;
    state.SetIterationTime(this_round);
  }
  state.counters[ratio] = base > 0 ? mine / base : 0;
}

void BM_SemanticEvidence(benchmark::State& state, bool instances) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const Input in = make_input(instances, mib);
  if (mib == 64) state.counters["rss_vs_input"] = evidence_peak_bytes(in) / static_cast<double>(in.bytes.size());
  alternate(state, [&] { evidence(in.bytes); }, [&] { dom_parse(in.bytes); }, "evidence_vs_parse");
  state.counters["MiB"] = static_cast<double>(in.bytes.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(in.bytes.size() * state.iterations()));
}

json::value semantic_objects(std::size_t n) {
  json::array list;
  list.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    list.emplace_back(json::object{{"id", fmt::format("obj-{}", i)},
                                   {"origin", "observed"},
                                   {"decision", "review"},
                                   {"source", json::object{{"sourceObjectIds", json::array{fmt::format("s{}", i)}}}},
                                   {"representationRefs", json::array{json::object{{"kind", "mesh"}, {"id", fmt::format("m{}", i)}}}},
                                   {"relations", json::array{}},
                                   {"parameters", json::object{{"level", "1F"}}}});
  return list;
}

void BM_AttachSemanticObjects(benchmark::State& state) {
  const Input in = make_input(false, 64);
  const std::optional<json::value> list = semantic_objects(50'000);
  auto attach = [&] {
    auto out = vq::transfer::attach_semantic_objects(in.bytes, list);
    benchmark::DoNotOptimize(out.data());
  };
  auto dom = [&] {
    auto v = json::parse(in.bytes);
    auto& o = v.as_object();
    o["schemaVersion"] = "3.2";
    o["semanticContract"] = "velqor-semantic-1.0";
    o["semanticObjects"] = *list;
    auto out = json::write(v);
    benchmark::DoNotOptimize(out.data());
  };
  alternate(state, attach, dom, "attach_vs_dom");
  state.SetBytesProcessed(static_cast<std::int64_t>(in.bytes.size() * state.iterations()));
}

const bool registered = [] {
  for (auto [mib, rounds] : {std::pair{16, 6}, std::pair{64, 3}}) {
    benchmark::RegisterBenchmark("BM_SemanticEvidence/flat", BM_SemanticEvidence, false)
        ->Arg(mib)->Iterations(rounds)->Unit(benchmark::kMillisecond)->UseManualTime();
    benchmark::RegisterBenchmark("BM_SemanticEvidence/instance_heavy", BM_SemanticEvidence, true)
        ->Arg(mib)->Iterations(rounds)->Unit(benchmark::kMillisecond)->UseManualTime();
  }
  benchmark::RegisterBenchmark("BM_AttachSemanticObjects/64", BM_AttachSemanticObjects)
      ->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
  return true;
}();

}  // namespace
