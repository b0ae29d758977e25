// Note pictures: checking a data URL of the largest picture against decoding
// its Base64 alone, and turning the picture into a data URL against encoding
// it alone. Each figure is a ratio of thread CPU times taken in alternating
// turns in one run (speed of the check over speed of the bare codec).
//
// The notes list of a board of full-size pictures: the answer read as it
// arrives against a plain document parse of the same bytes (CPU time), and
// the peak memory of the list per byte of answer.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <optional>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "bench_memory.hpp"
#include "canvas/note_image.hpp"
#include "canvas/note_list.hpp"
#include "canvas/notes.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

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

// A list answer of eight cards, each with the largest picture inline: about
// 63 MB, the most the default answer cap allowed.
const std::string& list_answer() {
  static const std::string answer = [] {
    std::string out = R"({"cards":[)";
    for (int i = 0; i < 8; ++i) {
      vq::json::object card{{"id", "n" + std::to_string(i)},
                            {"projectId", "p1"},
                            {"text", "메모"},
                            {"position", vq::json::object{{"x", i * 10}, {"y", 20}}},
                            {"color", "pink"},
                            {"imageDataUrl", inputs().data_url},
                            {"author", "김철수"},
                            {"updatedAt", "2026-01-02T03:04:05.678Z"}};
      out += (i ? "," : "") + vq::json::write(card);
    }
    return out + "]}";
  }();
  return answer;
}

// The pieces a transfer hands over.
constexpr std::size_t kPiece = 16 * 1024;

std::vector<vq::json::value> read_answer(const std::string& answer) {
  vq::canvas::NoteListReader reader;
  for (std::size_t at = 0; at < answer.size(); at += kPiece)
    if (!reader.feed(std::string_view(answer).substr(at, kPiece))) return {};
  if (!reader.finish()) return {};
  return reader.take_cards();
}

// What the list command does with the answer: read, cards checked, answered.
std::size_t list(const std::string& answer) {
  auto listed = vq::canvas::read_listed_cards(read_answer(answer));
  return vq::canvas::notes_to_json(std::move(listed.notes)).size();
}

// The same list the way it was read before: the whole answer kept, parsed
// into a document, each card read from it.
std::size_t list_through_document(const std::string& answer) {
  std::string body = answer;  // the answer as the transfer kept it
  auto doc = vq::json::parse(body);
  vq::json::array out;
  for (const auto& card : doc.at("cards").as_array())
    if (auto note = vq::canvas::read_notify_card(card)) out.emplace_back(vq::canvas::note_to_json(*note));
  return out.size();
}

void BM_NoteListReadVsParse(benchmark::State& state) {
  const std::string& answer = list_answer();
  const double bytes = static_cast<double>(answer.size());
  // Measured in children. Building the inputs left freed blocks of picture
  // size in the heap, still resident and shared with the child, which the
  // list would reuse unseen: they are handed back to the system first.
  auto copy = [&answer] {
    std::string own = answer;
    malloc_trim(0);
    return own;
  };
  state.counters["peak_per_answer_byte"] =
      static_cast<double>(vq::bench::peak_growth_in_child(copy, [](const std::string& a) { return list(a) == 8; })) /
      bytes;
  state.counters["document_peak_per_answer_byte"] =
      static_cast<double>(vq::bench::peak_growth_in_child(
          copy, [](const std::string& a) { return list_through_document(a) == 8; })) /
      bytes;
  if (list(answer) != 8) {
    state.SkipWithError("the reader refused the answer");
    return;
  }
  double read_time = 0, list_time = 0, parse_time = 0;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int which = (k + turn) % 3;
      const double t0 = thread_cpu_seconds();
      if (which == 0) benchmark::DoNotOptimize(read_answer(answer).size());
      else if (which == 1) benchmark::DoNotOptimize(list(answer));
      else benchmark::DoNotOptimize(vq::json::parse(answer).kind());
      (which == 0 ? read_time : which == 1 ? list_time : parse_time) += thread_cpu_seconds() - t0;
    }
    ++turn;
  }
  // Read alone, and the whole list with its picture checks, over the parse.
  state.counters["read_over_parse"] = parse_time > 0 ? read_time / parse_time : 0;
  state.counters["list_over_parse"] = parse_time > 0 ? list_time / parse_time : 0;
}

BENCHMARK(BM_NoteImageLoadVsDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NoteImageEncodeVsBase64)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NoteListReadVsParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
