// Our compact JSON writer against Boost.JSON's own serializer and RapidJSON's
// Writer (the yardstick) on one generated document of about 64 MiB (built
// once, shared by every run; RapidJSON gets the same records and doubles in
// its own document).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>


#include <string>

#include "bench_clock.hpp"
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

rapidjson::Value to_rapid(const value& v, rapidjson::Document::AllocatorType& a) {
  switch (v.kind()) {
    case boost::json::kind::null: return rapidjson::Value();
    case boost::json::kind::bool_: return rapidjson::Value(v.get_bool());
    case boost::json::kind::int64: return rapidjson::Value(static_cast<std::int64_t>(v.get_int64()));
    case boost::json::kind::uint64: return rapidjson::Value(static_cast<std::uint64_t>(v.get_uint64()));
    case boost::json::kind::double_: return rapidjson::Value(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
    }
    case boost::json::kind::array: {
      rapidjson::Value out(rapidjson::kArrayType);
      out.Reserve(static_cast<rapidjson::SizeType>(v.get_array().size()), a);
      for (const auto& item : v.get_array()) out.PushBack(to_rapid(item, a), a);
      return out;
    }
    case boost::json::kind::object: {
      rapidjson::Value out(rapidjson::kObjectType);
      for (const auto& kv : v.get_object()) {
        rapidjson::Value key(kv.key().data(), static_cast<rapidjson::SizeType>(kv.key().size()), a);
        out.AddMember(key, to_rapid(kv.value(), a), a);
      }
      return out;
    }
  }
  return rapidjson::Value();
}

const rapidjson::Document& rapid_document() {
  static const rapidjson::Document doc = [] {
    rapidjson::Document d;
    static_cast<rapidjson::Value&>(d) = to_rapid(document(), d.GetAllocator());
    return d;
  }();
  return doc;
}

// Each writer returns its output's size; the text stays in its own buffer.
std::size_t ours() {
  std::string out = vq::json::write(document());
  benchmark::DoNotOptimize(out.data());
  return out.size();
}
std::size_t boost_serialize() {
  std::string out = boost::json::serialize(document());
  benchmark::DoNotOptimize(out.data());
  return out.size();
}
std::size_t rapid() {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  rapid_document().Accept(w);
  benchmark::DoNotOptimize(sb.GetString());
  return sb.GetSize();
}

// Throughput of one writer; `doc_MiB` is the size of its output.
void BM_Write(benchmark::State& state, std::size_t (*writer)()) {
  document();
  rapid_document();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = writer();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["doc_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

using vq::bench::thread_cpu_seconds;

// Ours and another writer in every iteration, in alternating order, timed by
// this thread's CPU time so a loaded machine skews neither side; the counter
// is the other's time over ours (above 1: our writer is faster).
void BM_WriterRatio(benchmark::State& state, std::size_t (*other)(), const char* counter) {
  document();
  rapid_document();
  double our_time = 0, their_time = 0;
  bool ours_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool run_ours = (k == 0) == ours_first;
      double t0 = thread_cpu_seconds();
      benchmark::DoNotOptimize(run_ours ? ours() : other());
      (run_ours ? our_time : their_time) += thread_cpu_seconds() - t0;
    }
    ours_first = !ours_first;
  }
  state.counters[counter] = our_time > 0 ? their_time / our_time : 0;
}

BENCHMARK_CAPTURE(BM_Write, ours, &ours)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Write, boost_serialize, &boost_serialize)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_Write, rapidjson, &rapid)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_CAPTURE(BM_WriterRatio, boost, &boost_serialize, "ours_vs_boost")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK_CAPTURE(BM_WriterRatio, rapidjson, &rapid, "ours_vs_rapidjson")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace
