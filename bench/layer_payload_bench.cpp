// Layer-session payloads: normalising a full-size valid payload against
// parsing and writing the same text, refusing 64 MiB values, and the counting
// writer against the string writer. Every figure is a ratio of CPU times
// taken in alternating turns in one run; the documents are generated once.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "bench_clock.hpp"
#include "canvas/layer_payload.hpp"
#include "util/json.hpp"

namespace {

using vq::bench::thread_cpu_seconds;
using vq::json::array;
using vq::json::object;
using vq::json::value;

std::string korean_body(std::size_t chars) {
  static const std::string words[] = {"도면 ", "레이어 ", "검토 ", "메모\n", "수정\t", "평면도 ", "단면 ", "완료 "};
  std::string s;
  for (std::size_t i = 0; s.size() < chars * 3; ++i) s += words[i % 8];
  return s;
}

// A valid payload the canvas could send, with room for note text to bring
// its compact size to about 255 KiB.
value make_payload(std::size_t note_chars) {
  array groups;
  for (int i = 0; i < 100; ++i) {
    array layers;
    for (int k = 0; k < 6; ++k) layers.emplace_back(k % 2 ? "레이어-" + std::to_string(k) : "A-WALL\x01" + std::to_string(k % 3));
    array targets;
    for (int k = 0; k < 3; ++k) {
      array ids;
      for (int e = 1; e <= 8; ++e) ids.emplace_back(static_cast<std::int64_t>(i * 100 + e + (e % 3)));
      targets.emplace_back(object{{"platform", "autocad"}, {"kind", k ? "Layer" : "tag"}, {"id", " " + std::to_string(k) + " "},
                                  {"name", "대상 " + std::to_string(k)}, {"stableId", false}, {"elementIds", std::move(ids)}});
    }
    array filters{object{{"layerName", "레이어-1"}, {"colorIndex", 3}},
                  object{{"layerName", "A-WALL"}, {"colorHex", " #a0b1c2 "}, {"styleName", "DASHED"}}};
    groups.emplace_back(object{{"id", "g-" + std::to_string(i)}, {"name", "  그룹\t" + std::to_string(i) + "  "},
                               {"color", i % 2 ? "Blue" : "gray"}, {"posX", 24.5 * i}, {"posY", 12},
                               {"layerNames", std::move(layers)}, {"targets", std::move(targets)},
                               {"layerColorFilters", std::move(filters)}, {"ui", object{{"collapsed", true}}}});
  }
  array merges;
  for (int i = 0; i < 100; ++i)
    merges.emplace_back(object{{"id", "m-" + std::to_string(i)}, {"name", "병합 " + std::to_string(i)},
                               {"layerNames", array{"레이어-1", "A-WALL"}},
                               {"sourceItemIds", array{"layer-group:g-" + std::to_string(i), "layer-group:g-0"}},
                               {"sourceGroupIds", array{"g-" + std::to_string(i)}}});
  array canvas_groups;
  for (int i = 0; i < 50; ++i)
    canvas_groups.emplace_back(object{{"name", "묶음"}, {"color", "teal"},
                                      {"memberIds", array{"merge:m-" + std::to_string(i), "layer-group:g-" + std::to_string(i)}}});
  array notes;
  const std::string body = korean_body(note_chars);
  for (int i = 0; i < 100; ++i)
    notes.emplace_back(object{{"id", "n-" + std::to_string(i)}, {"body", body}, {"posX", 80.4}, {"width", 300},
                              {"color", "pink"}, {"author", "someone"}, {"pinned", true}});
  return object{{"schemaVersion", 3}, {"groups", std::move(groups)}, {"merges", std::move(merges)},
                {"canvasGroups", std::move(canvas_groups)}, {"notes", std::move(notes)},
                {"view", object{{"x", 10}, {"y", -20}, {"zoom", 1.1}}}};
}

struct Docs {
  value payload;
  std::string text;
  value many_records;  // about 64 MiB of small records
  value one_string;    // one member of 64 MiB
};

const Docs& docs() {
  static const Docs d = [] {
    Docs out;
    std::size_t chars = 100;
    // Grow the note text while the compact form stays within 255 KiB and the
    // canonical form (filled defaults make it longer) within the budget.
    auto fits = [](std::size_t n) {
      const value v = make_payload(n);
      return vq::json::write(v).size() <= 255 * 1024 && vq::canvas::normalize_layer_session_payload(v).index() == 0;
    };
    while (fits(chars + 10)) chars += 10;
    out.payload = make_payload(chars);
    out.text = vq::json::write(out.payload);
    array records;
    const std::size_t record = vq::json::write(object{{"k", "v"}, {"n", 1}}).size() + 1;
    for (std::size_t i = 0; i < (64u << 20) / record; ++i) records.emplace_back(object{{"k", "v"}, {"n", 1}});
    out.many_records = object{{"groups", std::move(records)}};
    out.one_string = object{{"groups", array{}}, {"pad", std::string(64u << 20, 'p')}};
    return out;
  }();
  return d;
}

std::size_t normalise(const value& v) {
  auto r = vq::canvas::normalize_layer_session_payload(v);
  benchmark::DoNotOptimize(r);
  return r.index();
}
std::size_t parse_and_write() {
  std::string out = vq::json::write(vq::json::parse(docs().text));
  benchmark::DoNotOptimize(out.data());
  return out.size();
}
std::size_t count_only() {
  auto r = vq::json::write_json_with_size_limit(docs().payload, vq::canvas::kLayerPayloadBudget);
  benchmark::DoNotOptimize(r);
  return r.has_value();
}
std::size_t write_only() {
  std::string out = vq::json::write(docs().payload);
  benchmark::DoNotOptimize(out.data());
  return out.size();
}

// Two jobs in alternating order each iteration; the counter is the second's
// CPU time over the first's (above the target: the first is fast enough).
template <class A, class B>
void ratio(benchmark::State& state, A first, B second, const char* counter) {
  docs();
  double a_time = 0, b_time = 0;
  bool a_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool run_a = (k == 0) == a_first;
      const double t0 = thread_cpu_seconds();
      benchmark::DoNotOptimize(run_a ? first() : second());
      (run_a ? a_time : b_time) += thread_cpu_seconds() - t0;
    }
    a_first = !a_first;
  }
  state.counters[counter] = a_time > 0 ? b_time / a_time : 0;
  state.counters["payload_KiB"] = static_cast<double>(docs().text.size()) / 1024;
}

// Target 0.5 or more: normalising against parse + write of the same text.
void BM_LayerNormaliseVsParseWrite(benchmark::State& state) {
  if (normalise(docs().payload) != 0) state.SkipWithError("the generated payload is refused");
  ratio(state, [] { return normalise(docs().payload); }, parse_and_write, "normalise_vs_parse_write");
}

// Target 1.0 or more: refusing 64 MiB takes no longer than normalising the
// full-size payload, whether the size sits in many records or one string.
void BM_LayerRefuseManyRecords(benchmark::State& state) {
  ratio(state, [] { return normalise(docs().many_records); }, [] { return normalise(docs().payload); },
        "normalise_vs_refuse");
}
void BM_LayerRefuseOneString(benchmark::State& state) {
  ratio(state, [] { return normalise(docs().one_string); }, [] { return normalise(docs().payload); },
        "normalise_vs_refuse");
}

// Target 0.9 or more: counting against writing the text.
void BM_LayerCountVsWrite(benchmark::State& state) { ratio(state, count_only, write_only, "count_vs_write"); }

BENCHMARK(BM_LayerNormaliseVsParseWrite)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_LayerRefuseManyRecords)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_LayerRefuseOneString)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_LayerCountVsWrite)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
