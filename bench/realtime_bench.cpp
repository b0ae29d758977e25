// The project event-stream reader (with its JSON check) against Boost.JSON's
// parse of the same event texts one after another, both timed by this
// thread's CPU time in alternating order after one untimed round each, on a
// generated 64 MiB stream of about 1 KiB events fed in 1,400-byte pieces.
// `reader_vs_parse` is the reader's throughput over the baseline's (the
// target is at least 0.5).
//
// BM_RealtimeReaderMemory reads 64 MiB and 256 MiB streams (made piece by
// piece, never held whole) in forked children: `rss_256_minus_64_MiB` is the
// difference of their peak resident growth (the target is at most 8).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "support/memory_probe.hpp"
#include "workshare/event_stream.hpp"

namespace {

using vq::workshare::EventStreamReader;
using vq::workshare::StreamItem;

constexpr std::size_t kPiece = 1400;

std::string make_event(std::size_t i) {
  std::string e = "{\"type\":\"version.created\",\"projectId\":\"p-" + std::to_string(i % 97) +
                  "\",\"versionId\":\"v-" + std::to_string(i) + "\",\"title\":\"도면 " + std::to_string(i) +
                  " — 평면도 \\\"A\\\"\",\"at\":\"2026-12-13T20:00:00.000Z\",\"size\":" + std::to_string(i * 7919) +
                  ",\"scale\":" + std::to_string(1.0 / static_cast<double>(i % 13 + 3)) + ",\"tags\":[";
  while (e.size() < 960) e += "\"레이어-" + std::to_string(e.size()) + "\",";
  e += "\"end\"],\"ok\":true,\"parent\":null}";
  return e;
}

struct Stream {
  std::vector<std::string> events;
  std::string bytes;
};

const Stream& stream64() {
  static const Stream s = [] {
    Stream s;
    for (std::size_t i = 0; s.bytes.size() < (64u << 20); ++i) {
      s.events.push_back(make_event(i));
      s.bytes += "id: " + std::to_string(i) + "\ndata: " + s.events.back() + "\n\n";
    }
    return s;
  }();
  return s;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::size_t read_stream(std::string_view bytes) {
  EventStreamReader reader;
  std::vector<StreamItem> items;
  std::size_t events = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    items.clear();
    reader.feed(bytes.substr(at, kPiece), items);
    for (auto& item : items) events += item.kind == StreamItem::Kind::event;
  }
  return events;
}

std::size_t parse_all(const std::vector<std::string>& events) {
  std::size_t n = 0;
  for (auto& e : events) {
    auto v = boost::json::parse(e);
    n += v.is_object();
  }
  return n;
}

void BM_RealtimeReader(benchmark::State& state) {
  const auto& s = stream64();
  if (read_stream(s.bytes) != s.events.size() || parse_all(s.events) != s.events.size()) {
    state.SkipWithError("the generated stream did not read back");
    return;
  }
  double reader_time = 0, parse_time = 0;
  bool reader_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const bool run_reader = (k == 0) == reader_first;
      const double t0 = thread_cpu_seconds();
      benchmark::DoNotOptimize(run_reader ? read_stream(s.bytes) : parse_all(s.events));
      const double t = thread_cpu_seconds() - t0;
      (run_reader ? reader_time : parse_time) += t;
      if (run_reader) state.SetIterationTime(t);
    }
    reader_first = !reader_first;
  }
  state.counters["reader_vs_parse"] = reader_time > 0 ? parse_time / reader_time : 0;
  state.counters["events"] = static_cast<double>(s.events.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(s.bytes.size() * state.iterations()));
}
BENCHMARK(BM_RealtimeReader)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Peak resident growth while `mib` MiB of stream pass through the reader,
// in a child so nothing earlier counts; the stream is made piece by piece.
double reader_rss_growth(std::size_t mib) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < 64; ++i) blocks.push_back("id: " + std::to_string(i) + "\ndata: " + make_event(i) + "\n\n");
    double grown = -1;
    if (vq::test::reset_peak_rss()) {
      const std::size_t before = vq::test::current_rss_bytes();
      EventStreamReader reader;
      std::vector<StreamItem> items;
      std::string pending;
      std::size_t fed = 0, next = 0;
      while (fed < (mib << 20)) {
        while (pending.size() < kPiece) pending += blocks[next++ % blocks.size()];
        reader.feed(std::string_view(pending).substr(0, kPiece), items);
        pending.erase(0, kPiece);
        fed += kPiece;
        items.clear();
      }
      grown = static_cast<double>(vq::test::peak_rss_bytes() - before);
    }
    (void)!write(fds[1], &grown, sizeof grown);
    _exit(0);
  }
  close(fds[1]);
  double grown = -1;
  (void)!read(fds[0], &grown, sizeof grown);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return grown;
}

void BM_RealtimeReaderMemory(benchmark::State& state) {
  double small = 0, big = 0;
  for (auto _ : state) {
    small = reader_rss_growth(64);
    big = reader_rss_growth(256);
  }
  if (small < 0 || big < 0) {
    state.SkipWithError("peak memory could not be measured");
    return;
  }
  state.counters["rss_64_MiB"] = small / (1 << 20);
  state.counters["rss_256_MiB"] = big / (1 << 20);
  state.counters["rss_256_minus_64_MiB"] = (big - small) / (1 << 20);
}
BENCHMARK(BM_RealtimeReaderMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
