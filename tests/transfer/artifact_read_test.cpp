#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <fstream>

#include "auth/auth_fixture.hpp"
#include "runtime/async.hpp"
#include "support/bundle_gen.hpp"
#include "support/child_process.hpp"
#include "support/file_state.hpp"
#include "support/memory_probe.hpp"
#include "support/temp_env.hpp"
#include "transfer/artifact_read.hpp"
#include "transfer/bundle_cache.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/viewer_curves.hpp"
#include "util/gzip.hpp"
#include "util/log.hpp"

namespace vq {
namespace {

using test::FakeResponse;
namespace stdfs = std::filesystem;

constexpr const char* kArtifactDownload = "/send-mode/artifacts/art-1/download";
const char* const kCommands[] = {"workshare_artifact_bytes", "workshare_artifact_json", "workshare_artifact_viewer"};
constexpr const char* kBundle = R"({"version":1,"curves":[{"points":[0,0,0,1,0,0]}]})";

class ArtifactRead : public test::AuthFixture {
 protected:
  test::TempEnv env;
  stdfs::path cache = env.studio_dir() / "workshare-bundle-cache";

  // "ERR:" + text, "BIN:" + bytes, or the JSON answer.
  std::string call(std::string_view command, std::string artifact = "art-1") {
    auto r = invoke(command, {{"artifactId", artifact}});
    if (!r.ok) return "ERR:" + r.error;
    if (r.is_binary()) return "BIN:" + *r.bytes;
    return json::write(r.as_json());
  }
  void serve(const std::string& bytes, const char* path = kArtifactDownload) {
    backend.route("GET", path, FakeResponse::text(200, bytes, "application/octet-stream"));
  }
  std::size_t downloads(const char* path = kArtifactDownload) { return backend.count("GET", path); }
  // The cache's name of an entry of the account signed in now.
  std::string key(std::string_view entry) const { return auth->account().key + "." + std::string(entry); }
  stdfs::path entry(std::string_view file) const { return cache / key(file); }
};

TEST_F(ArtifactRead, IdIsCheckedBeforeTheTokenAndTheTokenBeforeTheCache) {
  serve(kBundle);
  for (const char* command : kCommands) {
    for (const std::string& bad : {std::string(""), std::string(65, 'a'), std::string("a/b"), std::string("a.b"),
                                   std::string("아")})
      EXPECT_EQ(call(command, bad), "ERR:invalid project id") << command << " " << bad;
    EXPECT_EQ(call(command), "ERR:로그인이 필요합니다") << command;
  }
  EXPECT_EQ(downloads(), 0u);
  EXPECT_FALSE(stdfs::exists(cache));

  // Cached or not, a signed-out user gets the sign-in text.
  transfer::write_bundle_cache("art-1", kBundle);
  for (const char* command : kCommands)
    EXPECT_EQ(call(command), "ERR:로그인이 필요합니다") << command;
}

TEST_F(ArtifactRead, BytesAndJsonShareOneDownload) {
  sign_in();
  const std::string gz = gzip::compress(kBundle);
  serve(gz);
  EXPECT_EQ(call("workshare_artifact_bytes"), std::string("BIN:") + kBundle);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(backend.requests("GET", kArtifactDownload)[0].header("authorization"), "Bearer acc-1");
  EXPECT_EQ(test::read_text(entry("art-1.bin")), kBundle) << "stored inflated";
  EXPECT_EQ(call("workshare_artifact_bytes"), std::string("BIN:") + kBundle);
  EXPECT_EQ(call("workshare_artifact_json"), json::write(json::value(kBundle))) << "inflated, as one JSON string";
  EXPECT_EQ(downloads(), 1u);
}

TEST_F(ArtifactRead, FailuresPassTheirTexts) {
  sign_in();
  backend.route("GET", kArtifactDownload, FakeResponse::text(404, "gone"));
  EXPECT_EQ(call("workshare_artifact_bytes"), "ERR:아티팩트 다운로드 실패 (HTTP 404)");
  EXPECT_FALSE(stdfs::exists(entry("art-1.bin"))) << "a failed download caches nothing";

  // Not UTF-8: the json command fails, the bytes stay cached.
  serve(std::string("\xff\xfe{}", 4));
  EXPECT_EQ(call("workshare_artifact_json"), "ERR:번들이 올바른 JSON 텍스트가 아닙니다");
  EXPECT_EQ(test::read_text(entry("art-1.bin")), std::string("\xff\xfe{}", 4));
}

// The text has a limit (256 MiB): the read stops there, on the wire and in the
// cache, instead of taking the whole answer into memory first.
TEST_F(ArtifactRead, JsonStopsReadingAtItsLimit) {
  sign_in();
  const std::string too_large = std::string("ERR:") + kBundleTooLarge;

  // Announced above the limit: refused at the head, before any body byte.
  FakeResponse announced = FakeResponse::text(200, "{", "application/json");
  announced.declared_length = std::uint64_t{3} << 30;
  backend.route("GET", kArtifactDownload, announced);
  EXPECT_EQ(call("workshare_artifact_json"), too_large);

  // Sent without a length: the transfer stops once the limit is passed.
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  constexpr std::uint64_t kPiece = 1 << 20;
  constexpr std::uint64_t kEndless = std::uint64_t{640} << 20;
  FakeResponse endless;
  endless.headers = {{"Content-Type", "application/octet-stream"}};
  endless.stream = [sent](test::StreamWriter& w) {
    const std::string piece(kPiece, ' ');
    while (*sent < kEndless && w.send(piece)) *sent += kPiece;
  };
  backend.route("GET", kArtifactDownload, endless);
  EXPECT_EQ(call("workshare_artifact_json"), too_large);
  EXPECT_LT(sent->load(), kMaxBundleBytes + (std::uint64_t{64} << 20)) << "the rest was never read";
  EXPECT_FALSE(stdfs::exists(entry("art-1.bin"))) << "nothing cached";

  // An entry over the limit in the cache is read no further than it either.
  stdfs::create_directories(cache);
  { std::ofstream(entry("art-1.bin")).put('{'); }
  stdfs::resize_file(entry("art-1.bin"), std::uint64_t{1} << 30);  // sparse: no disk taken
  ASSERT_TRUE(test::reset_peak_rss());
  const std::size_t before = test::current_rss_bytes();
  EXPECT_EQ(call("workshare_artifact_json"), too_large);
#if defined(__SANITIZE_ADDRESS__)
  // ASan's shadow and quarantine add about half again to what is read.
  constexpr std::size_t kPeakBound = std::size_t{1} << 30;
#else
  constexpr std::size_t kPeakBound = std::size_t{768} << 20;
#endif
  EXPECT_LT(test::peak_rss_bytes() - before, kPeakBound) << "not the whole GiB";
  EXPECT_EQ(downloads(), 2u);

  // Below the limit the text is answered.
  stdfs::remove(entry("art-1.bin"));
  serve(kBundle);
  EXPECT_EQ(call("workshare_artifact_json"), json::write(json::value(kBundle)));
}

// The bytes and the viewer answer a bundle: what the back end sends for one
// stops at the bundle bound however it lies (a length it never sends, a body
// cut short of it, a body without end). Nothing of it is cached or handed to
// the page, and the process never holds much more than the bound.
TEST_F(ArtifactRead, BytesAndViewerStopAtTheBundleBound) {
  sign_in();
  const std::uint64_t kSlack = test::socket_buffer_slack();
  constexpr std::size_t kPeakBound = kMaxBundleBytes * 3 / 2;
  struct Lie {
    const char* name;
    FakeResponse answer;
  };
  const std::vector<Lie> lies = {
      {"a length never sent", FakeResponse::declares()},
      {"cut short of its length", FakeResponse::cut(std::uint64_t{300} << 20)},
      {"no length, no end", FakeResponse::endless()},
  };
  for (const char* command : {"workshare_artifact_bytes", "workshare_artifact_viewer"}) {
    for (const auto& lie : lies) {
      const std::string what = std::string(command) + ", " + lie.name;
      auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
      auto answer = lie.answer;
      backend.route("GET", kArtifactDownload, answer.counted(sent));
      ASSERT_TRUE(test::reset_peak_rss());
      const std::size_t before = test::current_rss_bytes();
      auto r = invoke(command, {{"artifactId", "art-1"}});
      const std::size_t grew = test::peak_rss_bytes() - before;
      EXPECT_FALSE(r.ok) << what;
      EXPECT_EQ(r.error, kBundleTooLarge) << what;
      EXPECT_LT(sent->load(), kMaxBundleBytes + kSlack) << what << ": the rest was never read";
      if (test::kResidentFiguresHold) {
        EXPECT_LT(grew, kPeakBound) << what;
      }
      EXPECT_FALSE(stdfs::exists(entry("art-1.bin"))) << what;
      EXPECT_FALSE(stdfs::exists(entry("art-1.vc2.bin"))) << what;
    }
  }
  const std::size_t downloaded = downloads();

  // A cache entry over the bound is read no further than the bound either:
  // the bundle's is refused without a download; an envelope's is built anew.
  stdfs::create_directories(cache);
  auto oversized = [this](const char* name) {
    { std::ofstream(entry(name)).put('{'); }
    stdfs::resize_file(entry(name), test::kLyingBodyBytes);  // sparse: no disk taken
  };
  oversized("art-1.bin");
  for (const char* command : {"workshare_artifact_bytes", "workshare_artifact_viewer"})
    EXPECT_EQ(call(command), std::string("ERR:") + kBundleTooLarge) << command;
  EXPECT_EQ(downloads(), downloaded);
  transfer::write_bundle_cache(key("art-1"), kBundle);
  oversized("art-1.vc2.bin");
  auto viewer = call("workshare_artifact_viewer");
  ASSERT_TRUE(viewer.starts_with("BIN:")) << viewer.substr(0, 200);
  EXPECT_EQ(gzip::gunzip_capped(viewer.substr(4), 1 << 20), transfer::build_viewer_curves_envelope(kBundle));
  EXPECT_EQ(test::read_text(entry("art-1.vc2.bin")), viewer.substr(4)) << "the new envelope replaced it";
  EXPECT_EQ(downloads(), downloaded);
}

// A body exactly at the bound is held once: the bytes answer grows the
// process by about the body, whether the back end gave the length or not, and
// a read from the cache likewise; the viewer by the body and its answer (the
// compressed envelope). The viewer reads the drawing the first read cached:
// its download is the bytes answer's.
TEST_F(ArtifactRead, ABodyAtTheBoundIsHeldOnce) {
  sign_in();
  constexpr std::size_t kBody = kMaxBundleBytes;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // A drawing of meshes and curves up to the bound, sent without a length.
  auto drawing = std::make_shared<std::string>(test::make_bundle(test::BundleShape::flat, kBody));
  drawing->resize(kBody, ' ');
  FakeResponse drawn;
  drawn.headers = {{"Content-Type", "application/octet-stream"}};
  drawn.stream = [drawing](test::StreamWriter& w) {
    for (std::size_t at = 0; at < drawing->size(); at += kPiece)
      if (!w.send(std::string_view(*drawing).substr(at, kPiece))) return;
  };
  struct Read {
    const char* what;
    const char* command;
    std::optional<FakeResponse> answer;  // none: from the cache
  };
  const std::vector<Read> reads = {
      {"bytes, no length given", "workshare_artifact_bytes", drawn},
      {"bytes from the cache", "workshare_artifact_bytes", std::nullopt},
      {"viewer from the cache", "workshare_artifact_viewer", std::nullopt},
      {"bytes, its length given", "workshare_artifact_bytes", FakeResponse::cut(kBody, kBody)},
      {"text from the cache", "workshare_artifact_json", std::nullopt},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.what);
    if (read.answer) {
      stdfs::remove_all(cache);
      backend.route("GET", kArtifactDownload, *read.answer);
    }
    const bool viewer = std::string_view(read.command) == "workshare_artifact_viewer";
    const std::size_t downloaded = downloads();
    ASSERT_TRUE(test::reset_peak_rss());
    const std::size_t before = test::current_rss_bytes();
    auto r = invoke(read.command, {{"artifactId", "art-1"}});
    const std::size_t grew = test::peak_rss_bytes() - before;
    ASSERT_TRUE(r.ok) << r.error;
    const bool text = std::string_view(read.command) == "workshare_artifact_json";
    ASSERT_TRUE(text ? r.is_text() : r.is_binary());
    EXPECT_EQ(downloads(), downloaded + (read.answer ? 1 : 0));
    const std::size_t answer = r.bytes->size();
    if (viewer) {
      EXPECT_TRUE(gzip::gunzip_capped(*r.bytes, kBody) == transfer::build_viewer_curves_envelope(*drawing));
    } else {
      EXPECT_EQ(answer, kBody);
    }
    std::printf("[ figures  ] %s: %.2f x the body above the start (answer %.2f x)\n", read.what,
                static_cast<double>(grew) / kBody, static_cast<double>(answer) / kBody);
    if (test::kResidentFiguresHold) {
      EXPECT_LT(grew, (viewer ? kBody + answer : kBody) + kBody / 10);
    }
  }
}

// The back end's 307 to another origin (another port of this machine here)
// is not followed: nothing of that listener reaches the page or the cache.
// Within the origin the hop is followed.
TEST_F(ArtifactRead, ARedirectLeavesNoOrigin) {
  sign_in();
  test::FakeBackend listener;
  listener.route("GET", "/secret", FakeResponse::text(200, kBundle, "application/octet-stream"));
  backend.route("GET", kArtifactDownload, FakeResponse::redirect(307, listener.url("/secret")));
  for (const char* command : kCommands)
    EXPECT_EQ(call(command), "ERR:다운로드 실패: redirect to another origin refused") << command;
  EXPECT_EQ(listener.count("GET", "/secret"), 0u);
  EXPECT_FALSE(stdfs::exists(entry("art-1.bin")));

  backend.route("GET", "/send-mode/artifacts/art-1/moved",
                FakeResponse::text(200, kBundle, "application/octet-stream"));
  backend.route("GET", kArtifactDownload, FakeResponse::redirect(307, "/send-mode/artifacts/art-1/moved"));
  EXPECT_EQ(call("workshare_artifact_bytes"), std::string("BIN:") + kBundle);
}

// The viewer answers the gzip envelope, stores it and answers it again from
// the cache byte for byte, without reading the bundle.
TEST_F(ArtifactRead, ViewerAnswersTheEnvelopeFromTheCache) {
  sign_in();
  serve(gzip::compress(kBundle));
  auto first = call("workshare_artifact_viewer");
  ASSERT_TRUE(first.starts_with("BIN:")) << first;
  const std::string envelope = gzip::gunzip_capped(first.substr(4), 1 << 20);
  EXPECT_EQ(envelope, transfer::build_viewer_curves_envelope(kBundle));
  EXPECT_EQ(test::read_text(entry("art-1.vc2.bin")), first.substr(4));
  // The bundle is gone from the cache and the back end: the envelope still answers.
  stdfs::remove(entry("art-1.bin"));
  backend.route("GET", kArtifactDownload, FakeResponse::text(500, "down"));
  EXPECT_EQ(call("workshare_artifact_viewer"), first);
  EXPECT_EQ(downloads(), 1u);
}

// A bundle the envelope cannot take: the log line, the bundle's bytes, and
// nothing cached for the envelope, so the next call builds again.
TEST_F(ArtifactRead, ViewerFallsBackToTheBundle) {
  sign_in();
  std::string bundle = R"({"definitions":{"A":{}},"instances":[)";
  for (int i = 0; i <= 250'000; ++i) bundle += i ? R"(,["A"])" : R"(["A"])";
  bundle += "]}";
  serve(bundle);
  for (int round = 0; round < 2; ++round) {
    log::Capture logged;
    EXPECT_EQ(call("workshare_artifact_viewer"), "BIN:" + bundle) << round;
    EXPECT_EQ(logged.lines(), std::vector<std::string>{std::string(transfer::kViewerFallbackLog) +
                                                       "bundle exceeds viewer instance expansion limit"});
    EXPECT_FALSE(stdfs::exists(entry("art-1.vc2.bin")));
  }
  EXPECT_EQ(test::read_text(entry("art-1.bin")), bundle);
  EXPECT_EQ(downloads(), 1u);
}

// What one account cached is answered to that account alone: another asks
// the back end with its own token and keeps its own entry; an entry of no
// account (kept before entries had accounts) is answered to no one.
TEST_F(ArtifactRead, EachAccountIsAnsweredFromItsOwnEntries) {
  transfer::write_bundle_cache("art-1", "stale, of no account");
  sign_in_as("ua", "a@example.com");
  serve(kBundle);
  EXPECT_EQ(call("workshare_artifact_bytes"), std::string("BIN:") + kBundle);
  const auto a_entry = entry("art-1.bin");
  sign_out();
  EXPECT_EQ(call("workshare_artifact_bytes"), "ERR:로그인이 필요합니다");
  sign_in_as("ub", "b@example.com");
  EXPECT_EQ(call("workshare_artifact_bytes"), std::string("BIN:") + kBundle);
  ASSERT_EQ(downloads(), 2u);
  EXPECT_EQ(backend.requests("GET", kArtifactDownload)[1].header("authorization"), "Bearer acc-ub");
  EXPECT_NE(entry("art-1.bin"), a_entry);
  EXPECT_EQ(test::read_text(entry("art-1.bin")), kBundle);
  sign_in_as("ua", "a@example.com");
  EXPECT_EQ(call("workshare_artifact_json"), json::write(json::value(kBundle)));
  EXPECT_EQ(downloads(), 2u);
}


// Answers as they come, each dropped at once as the page lets go of what
// it fetched: "BIN:" and the size, the JSON text's size, or "ERR:" and the text.
// Shared with the calls, which may outlive a test that failed early.
struct Answers : std::enable_shared_from_this<Answers> {
  std::mutex m;
  std::condition_variable cv;
  std::map<int, std::string> got;
  std::vector<int> order;  // of the answers' arrival
  Responder of(int n) {
    return [self = shared_from_this(), this, n](Outcome o) {
      std::string r = !o.ok ? "ERR:" + o.error
                      : o.is_binary() ? "BIN:" + std::to_string(o.bytes->size())
                                      : "TEXT:" + std::to_string(o.bytes->size());
      std::lock_guard l(m);
      got[n] = std::move(r);
      order.push_back(n);
      cv.notify_all();
    };
  }
  bool wait(std::size_t n, std::chrono::seconds t = std::chrono::seconds(30)) {
    std::unique_lock l(m);
    return cv.wait_for(l, t, [&] { return got.size() >= n; });
  }
};

// Downloads the back end has under way at once, and the most it saw.
struct InFlight {
  std::mutex m;
  int now = 0, most = 0;
  void enter() {
    std::lock_guard l(m);
    most = std::max(most, ++now);
  }
  void leave() {
    std::lock_guard l(m);
    --now;
  }
};

// More reads at once than the bound, of every command and each its own
// artifact: the back end never has more than the bound under way, the rest
// wait their turn and every read is answered.
TEST_F(ArtifactRead, ReadsBeyondTheBoundWaitTheirTurn) {
  sign_in();
  // No lane: every read needs a turn (reads beside the turns: below).
  app.app()->manage(std::make_shared<transfer::ReadTurns>(app.app()->executor(), transfer::kTurnPace,
                                                          transfer::kLargeReadsAtOnce, transfer::kSlowLaneBytes, 0));
  constexpr std::size_t kBody = std::size_t{4} << 20;
  constexpr int kPieces = 8;
  auto flight = std::make_shared<InFlight>();
  FakeResponse slow;
  slow.headers = {{"Content-Type", "application/octet-stream"}};
  slow.stream = [flight](test::StreamWriter& w) {
    flight->enter();
    const std::string piece(kBody / kPieces, 'x');
    for (int i = 0; i < kPieces && w.send(piece); ++i) w.sleep(std::chrono::milliseconds(20));
    flight->leave();
  };
  backend.route("GET", "/send-mode/artifacts/*/download", slow);
  const std::vector<std::pair<const char*, std::string>> reads = {
      {"workshare_artifact_bytes", "BIN:"},   {"workshare_artifact_viewer", "BIN:"},
      {"workshare_artifact_json", "TEXT:"},   {"workshare_artifact_bytes", "BIN:"},
      {"workshare_artifact_viewer", "BIN:"},  {"workshare_artifact_bytes", "BIN:"},
  };
  auto answers = std::make_shared<Answers>();
  log::Capture quiet;  // the viewer's fallback lines
  for (std::size_t i = 0; i < reads.size(); ++i)
    ASSERT_TRUE(command_table().dispatch(app.app(), reads[i].first, {{"artifactId", "art-" + std::to_string(i)}},
                                         answers->of(static_cast<int>(i))));
  ASSERT_TRUE(answers->wait(reads.size()));
  for (std::size_t i = 0; i < reads.size(); ++i)
    EXPECT_EQ(answers->got[static_cast<int>(i)], reads[i].second + std::to_string(kBody)) << reads[i].first << " " << i;
  EXPECT_EQ(flight->most, static_cast<int>(transfer::kLargeReadsAtOnce));
  EXPECT_EQ(downloads("/send-mode/artifacts/*/download"), reads.size());
}


// A read the page no longer wants, cancelled while it waits for its turn
// and while it downloads: it answers at once, its download stops, its turn
// goes to the next read, and nothing of it is stored.
TEST_F(ArtifactRead, ACancelledReadGivesBackItsTurnAndStoresNothing) {
  sign_in();
  // No lane: a read beyond the turns waits for one.
  app.app()->manage(std::make_shared<transfer::ReadTurns>(app.app()->executor(), transfer::kTurnPace,
                                                          transfer::kLargeReadsAtOnce, transfer::kSlowLaneBytes, 0));
  auto flight = std::make_shared<InFlight>();
  auto open = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<int>>(0);  // downloads whose reader went away
  FakeResponse held;
  held.headers = {{"Content-Type", "application/octet-stream"}};
  // A first piece, then a byte at a time until the test opens the gate.
  held.stream = [flight, open, stopped](test::StreamWriter& w) {
    flight->enter();
    bool sent = w.send(std::string(1 << 20, 'x'));
    while (sent && !*open && w.sleep(std::chrono::milliseconds(10))) sent = w.send("x");
    if (!sent) ++*stopped;
    flight->leave();
  };
  backend.route("GET", "/send-mode/artifacts/*/download", held);
  auto in_flight = [&](int n) {
    return test::wait_until([&] { std::lock_guard l(flight->m); return flight->now == n; }, std::chrono::seconds(10));
  };
  auto answers = std::make_shared<Answers>();
  auto read = [&](int n, const char* id, std::shared_ptr<CancelSignal> cancel = nullptr) {
    ASSERT_TRUE(command_table().dispatch(app.app(), "workshare_artifact_bytes", {{"artifactId", id}}, answers->of(n),
                                         std::move(cancel)));
  };
  auto cancel_a = std::make_shared<CancelSignal>(app.app()->executor());
  auto cancel_c = std::make_shared<CancelSignal>(app.app()->executor());
  read(0, "art-a", cancel_a);
  read(1, "art-b");
  ASSERT_TRUE(in_flight(2));
  read(2, "art-c", cancel_c);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(downloads("/send-mode/artifacts/art-c/download"), 0u) << "waits its turn";

  // Waiting for its turn.
  cancel_c->cancel();
  ASSERT_TRUE(answers->wait(1, std::chrono::seconds(5)));
  EXPECT_EQ(answers->got[2], std::string("ERR:") + std::string(kCallCancelledText));

  // Downloading: the download stops and its turn goes to the next read.
  cancel_a->cancel();
  ASSERT_TRUE(answers->wait(2, std::chrono::seconds(5)));
  EXPECT_EQ(answers->got[0], std::string("ERR:") + std::string(kCallCancelledText));
  ASSERT_TRUE(test::wait_until([&] { return stopped->load() == 1; }, std::chrono::seconds(10)));
  read(3, "art-d");
  ASSERT_TRUE(backend.wait_for_request("GET", "/send-mode/artifacts/art-d/download", std::chrono::seconds(10)))
      << "the turn was not given back";
  EXPECT_EQ(flight->most, 2);

  *open = true;
  ASSERT_TRUE(answers->wait(4));
  EXPECT_TRUE(answers->got[1].starts_with("BIN:")) << answers->got[1];
  EXPECT_TRUE(answers->got[3].starts_with("BIN:")) << answers->got[3];
  EXPECT_EQ(downloads("/send-mode/artifacts/art-c/download"), 0u);
  EXPECT_EQ(test::names_in(cache), (std::vector<std::string>{key("art-b.bin"), key("art-d.bin")}));
}

// Reads whose server stalls, sent without a signal: each ends with its
// failure text once nothing came for the stall interval, stores nothing and
// gives back its turn, so a read behind them is answered. A read that keeps
// moving, however slowly, runs past the interval to its end.
TEST_F(ArtifactRead, StalledReadsEndAndGiveBackTheirTurns) {
  sign_in();
  api->transfer_stall = std::chrono::seconds(1);
  const std::string stream_error = "ERR:다운로드 스트림 오류: no data received for 1 s";
  FakeResponse silent_head = FakeResponse::text(200, kBundle, "application/octet-stream");
  silent_head.delay = std::chrono::hours(1);
  // 10 bytes every 100 ms for 3 s: three stall intervals long, never still.
  FakeResponse trickle;
  trickle.headers = {{"Content-Type", "application/octet-stream"}};
  trickle.stream = [](test::StreamWriter& w) {
    for (int i = 0; i < 30 && w.send(std::string(10, 'x')); ++i) w.sleep(std::chrono::milliseconds(100));
  };
  struct Case {
    const char* command;
    const char* artifact;
    FakeResponse answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"workshare_artifact_bytes", "art-body", FakeResponse::stalled("{\"version\":"), stream_error},
      {"workshare_artifact_viewer", "art-head", silent_head, "ERR:다운로드 실패: no data received for 1 s"},
      {"workshare_artifact_json", "art-json", FakeResponse::stalled("{\"curves\":[", 64), stream_error},
      {"workshare_artifact_bytes", "art-slow", trickle, "BIN:300"},
  };
  for (const auto& c : cases)
    backend.route("GET", std::string("/send-mode/artifacts/") + c.artifact + "/download", c.answer);
  auto answers = std::make_shared<Answers>();
  // The first two hold both turns; the others wait for one.
  for (std::size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(command_table().dispatch(app.app(), cases[i].command, {{"artifactId", cases[i].artifact}},
                                         answers->of(static_cast<int>(i))));
  ASSERT_TRUE(answers->wait(cases.size(), std::chrono::seconds(60)));
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(answers->got[static_cast<int>(i)], cases[i].expected) << cases[i].artifact;
  EXPECT_EQ(test::names_in(cache), (std::vector<std::string>{key("art-slow.bin")}));
}

// What the issue saw: two reads whose server sends 8 bytes now and then,
// never quite silent, hold both turns. A third read that moves is answered
// while they still run: each of them gave its turn up, its download paused
// with what it had counted in the lane. Once turns are free again they read
// on, end below the rate every answer keeps, and store nothing.
TEST_F(ArtifactRead, TricklingReadsGiveUpTheirTurns) {
  sign_in();
  // No lane: the moving read needs a turn.
  auto turns = std::make_shared<transfer::ReadTurns>(
      app.app()->executor(), transfer::TurnPace{{64 << 10, std::chrono::milliseconds(300)}, std::chrono::milliseconds(20)},
      transfer::kLargeReadsAtOnce, transfer::kSlowLaneBytes, 0);
  app.app()->manage(turns);
  api->http->set_min_rate({64 << 10, std::chrono::seconds(3)});
  for (const char* id : {"slow-a", "slow-b"})
    backend.route("GET", std::string("/send-mode/artifacts/") + id + "/download",
                  FakeResponse::trickle(std::string(8, 'x'), std::chrono::milliseconds(50)));
  serve(kBundle);
  auto answers = std::make_shared<Answers>();
  const std::vector<std::pair<const char*, const char*>> reads = {
      {"workshare_artifact_bytes", "slow-a"}, {"workshare_artifact_json", "slow-b"}, {"workshare_artifact_json", "art-1"}};
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ASSERT_TRUE(command_table().dispatch(app.app(), reads[i].first, {{"artifactId", reads[i].second}},
                                         answers->of(static_cast<int>(i))));
    if (i < 2) {
      ASSERT_TRUE(backend.wait_for_request("GET", std::string("/send-mode/artifacts/") + reads[i].second + "/download"));
    }
  }
  ASSERT_TRUE(answers->wait(1));
  {
    std::lock_guard l(answers->m);
    EXPECT_EQ(answers->order, std::vector<int>{2}) << "the moving read waited for the trickles";
    EXPECT_EQ(answers->got[2], "TEXT:" + std::to_string(std::strlen(kBundle)));
  }
  ASSERT_TRUE(answers->wait(3));
  const std::string slower = "ERR:다운로드 스트림 오류: slower than 65536 bytes in 3 s";
  EXPECT_EQ(answers->got[0], slower);
  EXPECT_EQ(answers->got[1], slower);
  EXPECT_EQ(test::names_in(cache), (std::vector<std::string>{key("art-1.bin")}));
  EXPECT_EQ(turns->lane_bytes(), 0u);
  EXPECT_EQ(turns->holding(), 0u);
}

// One turn, a read holding it that stops moving and another waiting: what
// becomes of the holder. One that trickles gives its turn up and later
// ends below its rate; one that holds more than the lane has room for ends
// at once, its bytes dropped; one that moves steadily keeps its turn to its
// end. The waiting read is answered in every case.
TEST_F(ArtifactRead, AReadThatStopsMovingMakesWay) {
  sign_in();
  // No lane share: the waiting read needs the turn.
  auto turns = std::make_shared<transfer::ReadTurns>(
      app.app()->executor(), transfer::TurnPace{{64 << 10, std::chrono::seconds(1)}, std::chrono::milliseconds(20)}, 1,
      std::uint64_t{1} << 20, 0);
  app.app()->manage(turns);
  api->http->set_min_rate({64 << 10, std::chrono::seconds(2)});
  FakeResponse burst_then_trickle;
  burst_then_trickle.headers = {{"Content-Type", "application/octet-stream"}};
  burst_then_trickle.stream = [](test::StreamWriter& w) {
    bool sent = w.send(std::string(std::size_t{2} << 20, 'x'));
    while (sent && w.sleep(std::chrono::milliseconds(50))) sent = w.send("x");
  };
  FakeResponse steady;
  steady.headers = {{"Content-Type", "application/octet-stream"}};
  steady.stream = [](test::StreamWriter& w) {
    for (int i = 0; i < 20 && w.send(std::string(64 << 10, 'x')); ++i) w.sleep(std::chrono::milliseconds(100));
  };
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string slow_answer;
    int first;  // the read answered first (0 the slow one, 1 the waiting one), -1 either
  };
  const std::vector<Case> cases = {
      {"trickle", FakeResponse::trickle("x", std::chrono::milliseconds(50)),
       "ERR:다운로드 스트림 오류: slower than 65536 bytes in 2 s", 1},
      {"burst", burst_then_trickle, std::string("ERR:다운로드 스트림 오류: ") + transfer::kTooSlowForATurn, -1},
      {"steady", steady, "BIN:" + std::to_string(20 << 16), 0},
  };
  serve(kBundle);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slow_id = std::string("slow-") + c.name;
    backend.route("GET", "/send-mode/artifacts/" + slow_id + "/download", c.answer);
    auto answers = std::make_shared<Answers>();
    ASSERT_TRUE(command_table().dispatch(app.app(), "workshare_artifact_bytes", {{"artifactId", slow_id}},
                                         answers->of(0)));
    ASSERT_TRUE(backend.wait_for_request("GET", "/send-mode/artifacts/" + slow_id + "/download"));
    ASSERT_TRUE(command_table().dispatch(app.app(), "workshare_artifact_bytes", {{"artifactId", "art-1"}},
                                         answers->of(1)));
    ASSERT_TRUE(answers->wait(2));
    std::lock_guard l(answers->m);
    EXPECT_EQ(answers->got[0], c.slow_answer);
    EXPECT_EQ(answers->got[1], "BIN:" + std::to_string(std::strlen(kBundle)));
    EXPECT_TRUE(c.first < 0 || answers->order.front() == c.first) << "answered first: " << answers->order.front();
    EXPECT_EQ(turns->lane_bytes(), 0u);
  }
}

// A gzip stream of `size` zero bytes, written a piece at a time.
std::string gzip_of_zeros(std::uint64_t size) {
  gzip::Writer w;
  const std::string piece(std::size_t{1} << 20, '\0');
  for (std::uint64_t at = 0; at < size; at += piece.size())
    w.write(std::string_view(piece).substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at))));
  return w.finish();
}

// What the issue saw: two large reads that move well above the turns' pace
// hold both turns for minutes. Small reads beside them, downloaded or from
// the cache, as bytes, text or the viewer's envelope, are answered while the
// two still run. A read larger than a lane's share, its length told or not,
// keeps at most that share (and a piece) in the lane and waits for a turn,
// which it gets once one is let go.
TEST_F(ArtifactRead, SmallReadsGoBesideReadsThatMove) {
  sign_in();
  auto turns = std::make_shared<transfer::ReadTurns>(
      app.app()->executor(), transfer::TurnPace{{1 << 10, std::chrono::seconds(1)}, std::chrono::milliseconds(20)});
  app.app()->manage(turns);
  constexpr std::size_t kPiece = 64 << 10;
  auto open = std::make_shared<std::atomic<bool>>(false);
  FakeResponse moving;
  moving.headers = {{"Content-Type", "application/octet-stream"}};
  // Far above the pace (about 1.6 MB/s), until the test lets them end.
  moving.stream = [open](test::StreamWriter& w) {
    const std::string piece(16 << 10, ' ');
    while (!*open && w.send(piece)) w.sleep(std::chrono::milliseconds(10));
  };
  const auto larger = std::make_shared<const std::string>(transfer::kLaneShareBytes + 1, ' ');
  FakeResponse larger_unannounced;
  larger_unannounced.headers = {{"Content-Type", "application/octet-stream"}};
  larger_unannounced.stream = [larger](test::StreamWriter& w) {
    for (std::size_t at = 0; at < larger->size(); at += kPiece)
      if (!w.send(std::string_view(*larger).substr(at, kPiece))) return;
  };
  auto path = [](const std::string& id) { return "/send-mode/artifacts/" + id + "/download"; };
  for (const char* id : {"big-a", "big-b"}) backend.route("GET", path(id), moving);
  serve(gzip::compress(kBundle), "/send-mode/artifacts/small/download");
  transfer::write_bundle_cache(key("cached"), kBundle);
  transfer::write_bundle_cache(key("drawn.vc2"), gzip::compress(transfer::build_viewer_curves_envelope(kBundle)));
  backend.route("GET", path("larger-told"), FakeResponse::text(200, *larger, "application/octet-stream"));
  backend.route("GET", path("larger-untold"), larger_unannounced);
  // A small bundle whose envelope is larger than a share: one curve of a
  // thousand points placed a thousand times.
  std::string expanding = R"({"definitions":{"A":{"curves":[{"points":[)";
  for (int i = 0; i < 1000; ++i) expanding += (i ? "," : "") + std::to_string(i) + ",0,0";
  expanding += R"(]}]}},"instances":[)";
  for (int i = 0; i < 1000; ++i) expanding += std::string(i ? "," : "") + R"({"definitionId":"A"})";
  expanding += "]}";
  const auto expanded = transfer::build_viewer_envelope(expanding).envelope;
  ASSERT_TRUE(expanded && expanded->size() > 0);
  serve(expanding, path("expanding").c_str());
  // Small, and more than a share once inflated.
  serve(gzip_of_zeros(transfer::kLaneShareBytes + 1), path("inflating").c_str());

  auto answers = std::make_shared<Answers>();
  auto read = [&](int n, const char* command, const std::string& id) {
    ASSERT_TRUE(command_table().dispatch(app.app(), command, {{"artifactId", id}}, answers->of(n)));
  };
  read(0, "workshare_artifact_bytes", "big-a");
  read(1, "workshare_artifact_json", "big-b");
  for (const char* id : {"big-a", "big-b"}) ASSERT_TRUE(backend.wait_for_request("GET", path(id)));

  const std::string small = std::to_string(std::strlen(kBundle));
  const std::string envelope_size = std::to_string(test::read_text(entry("drawn.vc2.bin")).size());
  struct Small {
    const char* command;
    const char* id;
    std::string expected;
  };
  const std::vector<Small> smalls = {
      {"workshare_artifact_bytes", "small", "BIN:" + small},
      {"workshare_artifact_json", "small", "TEXT:" + small},
      {"workshare_artifact_viewer", "small", ""},  // its envelope, built
      {"workshare_artifact_bytes", "cached", "BIN:" + small},
      {"workshare_artifact_viewer", "drawn", "BIN:" + envelope_size},
  };
  log::Capture quiet;
  const auto asked = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < smalls.size(); ++i) read(static_cast<int>(2 + i), smalls[i].command, smalls[i].id);
  const bool answered = answers->wait(smalls.size(), std::chrono::seconds(60));
  std::printf("[ figures  ] %zu small reads beside two moving ones: answered in %.0f ms\n", smalls.size(),
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
  {
    std::lock_guard l(answers->m);
    EXPECT_TRUE(answered) << "the small reads waited for the moving ones";
    EXPECT_FALSE(answers->got.contains(0) || answers->got.contains(1)) << "the moving reads ended early";
    for (std::size_t i = 0; i < smalls.size(); ++i) {
      const auto& got = answers->got[static_cast<int>(2 + i)];
      if (smalls[i].expected.empty()) EXPECT_TRUE(got.starts_with("BIN:")) << got;
      else EXPECT_EQ(got, smalls[i].expected) << smalls[i].command << " " << smalls[i].id;
    }
  }

  // Larger than a share (its bytes or its envelope): each waits for a turn,
  // holding at most its share.
  const int first_larger = static_cast<int>(2 + smalls.size());
  read(first_larger, "workshare_artifact_bytes", "larger-told");
  read(first_larger + 1, "workshare_artifact_bytes", "larger-untold");
  read(first_larger + 2, "workshare_artifact_viewer", "expanding");
  read(first_larger + 3, "workshare_artifact_json", "inflating");
  for (const char* id : {"larger-told", "larger-untold", "expanding", "inflating"})
    ASSERT_TRUE(backend.wait_for_request("GET", path(id)));
  EXPECT_TRUE(test::wait_until([&] { return turns->waiting() == 4; }, std::chrono::seconds(30)))
      << turns->waiting() << " wait for a turn";
  // The untold read's share, the envelope's room and the inflate's.
  EXPECT_GE(turns->lane_bytes(), 3 * transfer::kLaneShareBytes);
  EXPECT_LE(turns->lane_bytes(), 3 * transfer::kLaneShareBytes + 4 * kPiece);
  {
    std::lock_guard l(answers->m);
    EXPECT_EQ(answers->got.size(), smalls.size()) << "a larger read went on without a turn";
  }
  *open = true;
  ASSERT_TRUE(answers->wait(smalls.size() + 6, std::chrono::seconds(60)));
  {
    std::lock_guard l(answers->m);
    EXPECT_TRUE(answers->got[0].starts_with("BIN:")) << answers->got[0];
    EXPECT_TRUE(answers->got[1].starts_with("TEXT:")) << answers->got[1];
    for (int n : {first_larger, first_larger + 1})
      EXPECT_EQ(answers->got[n], "BIN:" + std::to_string(larger->size()));
    EXPECT_EQ(answers->got[first_larger + 2], "BIN:" + std::to_string(expanded->size()));
    EXPECT_EQ(answers->got[first_larger + 3], "TEXT:" + std::to_string(transfer::kLaneShareBytes + 1));
  }
  // Each answer's place goes with its bytes, once the caller lets go of them.
  EXPECT_TRUE(test::wait_until([&] { return turns->lane_bytes() == 0 && turns->holding() == 0; },
                               std::chrono::seconds(10)))
      << turns->lane_bytes() << " bytes in the lane, " << turns->holding() << " turns held";
}


// A gzip artifact is inflated once, when it is stored: the cache keeps its
// text and every command answers from that (the bytes answer too, so the
// page never inflates what the back end sent). One that does not inflate
// within the bundle bound (a bomb), is broken past its magic, or inflates to
// gzip again is refused once, by every command, and the refusal is kept:
// later reads answer it without a download and without inflating anything,
// and nothing of its bytes stays in the cache. An entry stored compressed
// before is inflated once, on its next read, and kept as its text.
TEST_F(ArtifactRead, AGzipArtifactIsInflatedOnceWhenStored) {
  sign_in();
  const std::string gz = gzip::compress(kBundle);
  const std::string bomb = gzip_of_zeros(kMaxBundleBytes + (std::uint64_t{1} << 20));
  const std::string not_text = "ERR:번들이 올바른 JSON 텍스트가 아닙니다";
  struct Case {
    const char* what;
    const char* id;
    const std::string* served;  // none: stored compressed before, never served
    std::string stored;         // what the cache holds after it, when it is no refusal
    std::string error;          // the refusal's text (its start)
  };
  const std::string broken("\x1f\x8b\x08\0\0\0\0\0\0\xff garbage", 18);
  const std::string nested = gzip::compress(gz);
  const std::vector<Case> cases = {
      {"a gzip bundle", "zipped", &gz, kBundle, ""},
      {"a bomb", "bomb", &bomb, "", std::string("ERR:") + kBundleTooLarge},
      {"broken past its magic", "broken", &broken, "", "ERR:번들 압축 해제 실패: "},
      {"gzip inside gzip", "nested", &nested, "", not_text},
      {"a bundle stored compressed before", "legacy", nullptr, kBundle, ""},
      {"a bomb stored compressed before", "legacy-bomb", nullptr, "", std::string("ERR:") + kBundleTooLarge},
  };
  auto path = [](const std::string& id) { return "/send-mode/artifacts/" + id + "/download"; };
  log::Capture quiet;  // the viewer's fallback lines
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.served) serve(*c.served, path(c.id).c_str());
    else transfer::write_bundle_cache(key(c.id), std::string(c.id) == "legacy" ? gz : bomb);
    const auto first = call("workshare_artifact_bytes", c.id);
    if (c.error.empty()) {
      EXPECT_EQ(first, "BIN:" + c.stored);
      EXPECT_EQ(test::read_text(entry(std::string(c.id) + ".bin")), c.stored) << "kept inflated";
      EXPECT_EQ(call("workshare_artifact_json", c.id), json::write(json::value(c.stored)));
      auto viewer = call("workshare_artifact_viewer", c.id);
      ASSERT_TRUE(viewer.starts_with("BIN:")) << viewer.substr(0, 200);
      EXPECT_EQ(gzip::gunzip_capped(viewer.substr(4), 1 << 20), transfer::build_viewer_curves_envelope(kBundle));
    } else {
      EXPECT_TRUE(first.starts_with(c.error)) << first.substr(0, 200);
      EXPECT_FALSE(stdfs::exists(entry(std::string(c.id) + ".bin"))) << "its bytes are not kept";
      // Remembered: the back end is asked no more, and nothing is inflated again.
      if (c.served) serve(kBundle, path(c.id).c_str());
      for (const char* command : kCommands) {
        ASSERT_TRUE(test::reset_peak_rss());
        const std::size_t before = test::current_rss_bytes();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(call(command, c.id), first) << command;
        const std::size_t grew = test::peak_rss_bytes() - before;
        std::printf("[ figures  ] %s, %s again: %.1f ms, peak +%.1f MiB\n", c.what, command,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
                    static_cast<double>(grew) / (1 << 20));
        if (test::kResidentFiguresHold) {
          EXPECT_LT(grew, std::size_t{16} << 20) << command << ": inflated again";
        }
      }
    }
    EXPECT_EQ(downloads(path(c.id).c_str()), c.served ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vq
