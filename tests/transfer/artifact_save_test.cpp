/*
 * Drives the export and download commands through a fake save dialog and a fake back end, then
 * checks the reply, the progress events and the files on disk. The first two tests call the
 * percent rule and the base64 decoder directly; the rest share the ArtifactSave fixture, which
 * folds a reply or an error into one string so one comparison covers both. Each download notes
 * where its events begin, and progress() reads from there, so it must be called after the download
 * it judges. The dialog's answer stays set until a test changes it, and the tests start without
 * one, which counts as a cancel.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "auth/auth_fixture.hpp"
#include "support/fake_save_dialog.hpp"
#include "support/temp_env.hpp"
#include "transfer/artifact_save.hpp"
#include "support/file_state.hpp"
#include "transfer/bundle_text.hpp"

namespace vq {
namespace {

using test::FakeResponse;
namespace stdfs = std::filesystem;

using test::kMiB;
// Must name the artifact id that download() uses by default, or the routed answers would not be
// reached.
constexpr const char* kDownload = "/send-mode/artifacts/art-1/download";
constexpr std::string_view kEvent = transfer::kDownloadProgressEvent;

using test::names_in;

// An unknown total and a total of 0 both give no percent. Otherwise the result is rounded down, so
// 999 of 1,000 is 99, and held at 100 when more arrives than was announced. In the saturating
// case, 2^62 of 2^63 is really a half, but the product stops at 2^64 - 1, and dividing that by
// 2^63 gives 1.
TEST(DownloadProgress, PercentRuleAndPayload) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t r;
    std::optional<std::uint64_t> t;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {5, std::nullopt, std::nullopt}, {0, 0, std::nullopt},  {7, 0, std::nullopt}, {0, 1000, 0},
      {999, 1000, 99},                 {1000, 1000, 100},     {2000, 1000, 100},
      // r x 100 saturates instead of wrapping.
      {std::uint64_t(1) << 62, std::uint64_t(1) << 63, 1}, {kMax, kMax, 1},
  };
  for (auto& c : cases) EXPECT_EQ(transfer::download_progress_percent(c.r, c.t), c.want) << c.r;
  // The payload is compared as text, so the order of members counts too, and an unknown total has
  // to appear as null instead of being left out.
  EXPECT_EQ(json::write(transfer::download_progress("a-1", 5, std::nullopt)),
            R"({"artifactId":"a-1","receivedBytes":5,"totalBytes":null,"percent":null})");
  EXPECT_EQ(json::write(transfer::download_progress("a-1", 0, 1)),
            R"({"artifactId":"a-1","receivedBytes":0,"totalBytes":1,"percent":0})");
}

TEST(ExportData, Base64Table) {
  // Exactly at the size limit, with a last character outside the base64 alphabet. Getting the
  // decoder's error instead of the size error shows that the limit itself is still allowed.
  const std::string size_ok = std::string(transfer::kMaxExportBase64 - 1, 'A') + "*";
  const std::string too_big(transfer::kMaxExportBase64 + 1, 'A');
  constexpr std::string_view kDecode = "내보내기 데이터 디코드 실패: ";
  struct Case {
    std::string in;
    std::string want;  // the bytes, or "ERR:" and the text (a prefix for decode failures)
  };
  // The decoder is strict: absent padding, line breaks and a data URL prefix are all refused.
  // "aGl=" fails on its spare bits: three characters carry 18 bits for two bytes, and the two left
  // over must be zero. They are for "k" (100100) but not for "l" (100101).
  const std::vector<Case> cases = {
      {"aGk=", "hi"},
      {"", "ERR:내보내기 데이터가 비어 있습니다"},
      {"aGk", "ERR:" + std::string(kDecode)},
      {"aGk=\n", "ERR:" + std::string(kDecode)},
      {"aG\r\nk=", "ERR:" + std::string(kDecode)},
      {"data:image/png;base64,aGk=", "ERR:" + std::string(kDecode)},
      {"aGl=", "ERR:" + std::string(kDecode)},
      {size_ok, "ERR:" + std::string(kDecode)},
      {too_big, "ERR:내보내기 데이터가 너무 큽니다"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = transfer::decode_export_data(c.in);
    } catch (const Error& e) {
      got = std::string("ERR:") + e.what();
    }
    // A wanted text ending in ": " is only the fixed start of the message; all other rows are
    // compared whole.
    if (c.want.ends_with(": ")) {
      // The decoder says what is wrong after the fixed text.
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.in.substr(0, 40) << " -> " << got;
      EXPECT_GT(got.size(), c.want.size()) << c.in.substr(0, 40);
    } else {
      EXPECT_EQ(got, c.want) << c.in.substr(0, 40);
    }
  }
}

// Fixture for the commands that save to a chosen path. The dialog is shared with the app, so a
// test can change its answer or read its requests between two calls.
class ArtifactSave : public test::AuthFixture {
 protected:
  test::TempEnv env;
  std::shared_ptr<test::FakeSaveDialog> dialog = std::make_shared<test::FakeSaveDialog>();
  // Index into the app's events at which the latest download started.
  std::size_t mark = 0;

  // Has to stay below env, because members are initialized in the order they are declared and this
  // one reads env.root().
  stdfs::path out = env.root() / "out";

  ArtifactSave() {
    app.app()->manage<platform::SaveDialog>(dialog);
    stdfs::create_directories(out);
  }

  // Returns the JSON of the reply, or "ERR:" and the error text. No JSON text starts with "E", so
  // the two cannot be confused.
  std::string call(std::string_view command, json::object args) {
    auto r = invoke(command, std::move(args));
    return r.ok ? json::write(r.value) : "ERR:" + r.error;
  }
  std::string download(std::string artifact = "art-1", std::string name = "도면.dwg") {
    // Taken before the command runs, so that its first event is already counted as its own.
    mark = app.events().size();
    return call("workshare_sidecar_download", {{"artifactId", artifact}, {"fileName", name}});
  }
  std::string saved(const stdfs::path& p, std::uint64_t n) {
    return json::write(json::object{{"savedPath", p.string()}, {"bytes", n}});
  }
  // The download events since the last download began.
  std::vector<json::object> progress() {
    // Hides the fixture's folder of the same name inside this method.
    std::vector<json::object> out;
    auto all = app.events();
    for (std::size_t i = mark; i < all.size(); ++i)
      if (all[i].event == kEvent) out.push_back(all[i].payload.as_object());
    return out;
  }
  static std::string event(std::uint64_t r, json::value t, json::value p) {
    return json::write(json::object{{"artifactId", "art-1"}, {"receivedBytes", r}, {"totalBytes", t}, {"percent", p}});
  }
};

// The suggested name loses its path characters, "a/b:c.dwg" becoming "abc.dwg", and falls back to
// "export.png" when nothing usable is left. The first three calls are cancelled, as the dialog has
// no answer yet.
TEST_F(ArtifactSave, ExportNamesCancelAndSave) {
  const json::object png{{"fileName", "a/b:c.dwg"}, {"dataBase64", "aGk="}};
  EXPECT_EQ(call("workshare_export_save", png), "null");
  EXPECT_EQ(call("workshare_export_save", {{"fileName", ""}, {"dataBase64", "aGk="}}), "null");
  EXPECT_EQ(call("workshare_export_save", {{"fileName", " ..:/ "}, {"dataBase64", "aGk="}}), "null");
  auto asked = dialog->requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].default_name, "abc.dwg");
  EXPECT_EQ(asked[0].extension, "dwg");
  EXPECT_EQ(asked[1].default_name, "export.png");
  EXPECT_EQ(asked[2].default_name, "export.png");

  // A bad text fails before the dialog opens.
  EXPECT_EQ(call("workshare_export_save", {{"fileName", "x.png"}, {"dataBase64", ""}}),
            "ERR:내보내기 데이터가 비어 있습니다");
  // Still the three earlier requests: the refused data did not open a dialog.
  EXPECT_EQ(dialog->requests().size(), 3u);

  dialog->answer = out / "canvas.png";
  EXPECT_EQ(call("workshare_export_save", png), saved(out / "canvas.png", 2));
  EXPECT_EQ(test::read_text(out / "canvas.png"), "hi");
  // The parent folder does not exist, so the write fails after a path was chosen. Only the start
  // of the message is compared, since a reason follows it.
  dialog->answer = out / "missing" / "canvas.png";
  EXPECT_EQ(call("workshare_export_save", png).rfind("ERR:파일 저장 실패: ", 0), 0u);
}

// Pins the order of the steps: check the id, ask for a path, get the token, and only then contact
// the back end.
TEST_F(ArtifactSave, CancelAndSignInComeInOrder) {
  // Cancelled: nothing is asked of the back end, signed in or not.
  EXPECT_EQ(download(), "null");
  EXPECT_EQ(download("bad.id"), "ERR:invalid project id");
  EXPECT_EQ(download(std::string(65, 'a')), "ERR:invalid project id");
  // One request from three calls, because both bad ids were refused before the dialog.
  EXPECT_EQ(dialog->requests().size(), 1u);
  EXPECT_EQ(dialog->requests()[0].default_name, "도면.dwg");
  download("art-1", "///");
  EXPECT_EQ(dialog->requests().back().default_name, "sidecar.dat");

  dialog->answer = out / "a.dwg";
  const std::string signed_out = token_or_error();
  // If this were a token instead of an error, the comparison below would prove nothing.
  ASSERT_EQ(signed_out.rfind("ERR:", 0), 0u);
  EXPECT_EQ(download(), signed_out);
  // Covers the cancelled downloads above as well as the signed-out one.
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(names_in(out).empty());
  EXPECT_TRUE(progress().empty());
}

TEST_F(ArtifactSave, ProgressEventsAndSavedFiles) {
  sign_in();
  const auto path = out / "native.dwg";
  dialog->answer = path;

  // No length announced: one event per whole MiB, then the final one.
  FakeResponse unknown;
  // Sends 3 MiB and four more bytes, and stops early if the receiver has gone.
  unknown.stream = [](test::StreamWriter& w) {
    const std::string piece(kMiB, 'x');
    for (int i = 0; i < 3; ++i)
      if (!w.send(piece)) return;
    w.send("tail");
  };
  backend.route("GET", kDownload, unknown);
  const std::uint64_t n = 3 * kMiB + 4;
  EXPECT_EQ(download(), saved(path, n));
  EXPECT_EQ(stdfs::file_size(path), n);
  auto events = progress();
  // Four events during the transfer and the final one. Dividing by a MiB gives 0, 1, 2 and 3 in
  // turn; exact counts are not compared, as the pieces read need not match the pieces sent.
  ASSERT_EQ(events.size(), 5u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_TRUE(events[i]["totalBytes"].is_null());
    EXPECT_TRUE(events[i]["percent"].is_null());
    EXPECT_EQ(events[i]["receivedBytes"].to_number<std::uint64_t>() / kMiB, i);
  }
  // With no announced length, the final event gives the received count as the total, hence 100
  // percent.
  EXPECT_EQ(json::write(events.back()), event(n, n, 100));
  auto sent = backend.requests("GET", kDownload);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");

  // Content-Length 0: only the final event, and an empty file.
  backend.route("GET", kDownload, FakeResponse::empty(200));
  EXPECT_EQ(download(), saved(path, 0));
  EXPECT_EQ(stdfs::file_size(path), 0u);
  events = progress();
  ASSERT_EQ(events.size(), 1u);
  // An empty body ends with a total of 1 and 0 percent, not with 0 of 0.
  EXPECT_EQ(json::write(events[0]), event(0, 1, 0));

  // 1,000 bytes in one piece: one event during the transfer, one at the end.
  backend.route("GET", kDownload,
                FakeResponse::text(200, std::string(1000, 'k'), "application/octet-stream")
                    .with_header("Content-Disposition", "attachment; filename=\"other.bin\""));
  // The name in Content-Disposition has no effect; the file goes to the path from the dialog.
  EXPECT_EQ(download(), saved(path, 1000));
  events = progress();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::write(events[0]), event(1000, 1000, 100));
  EXPECT_EQ(json::write(events[1]), event(1000, 1000, 100));
  EXPECT_EQ(names_in(out), std::vector<std::string>{"native.dwg"});

  // A known length in many pieces: one event per whole percent, rising.
  FakeResponse known;
  known.chunks.assign(40, std::string(64 * 1024, 'q'));
  backend.route("GET", kDownload, known);
  EXPECT_EQ(download(), saved(path, 40 * 64 * 1024));
  events = progress();
  ASSERT_GE(events.size(), 2u);
  // At most 101 different percents, 0 to 100, and the final event.
  ASSERT_LE(events.size(), 102u);
  // The last event is left out of the comparison because it repeats the 100 already reported.
  for (std::size_t i = 1; i + 1 < events.size(); ++i)
    EXPECT_GT(events[i]["percent"].to_number<int>(), events[i - 1]["percent"].to_number<int>());
  EXPECT_EQ(events[events.size() - 2]["percent"].to_number<int>(), 100);
}

// A sidecar the back end sends stops at its bound however it lies (a length
// it never sends, a body cut short of it, a body without end): no more is
// read or written, and nothing is left at the chosen path or beside it. The
// lies meet a lowered bound, so the test needs no GiB of disk; the real one
// refuses a length one byte past it before anything is written.
TEST_F(ArtifactSave, SidecarStopsAtItsBound) {
  sign_in();
  const auto path = out / "keep.dwg";
  std::ofstream(path) << "old content";
  dialog->answer = path;
  // The sender's count includes bytes that sit in socket buffers and were never read, so the bound
  // on it needs this allowance.
  const std::uint64_t kSlack = test::socket_buffer_slack();
  constexpr std::uint64_t kLowered = 8 * kMiB;
  struct Lie {
    const char* name;
    FakeResponse answer;
    std::uint64_t bound;
  };
  const std::vector<Lie> lies = {
      {"a length never sent", FakeResponse::declares(), kLowered},
      {"cut short of its length", FakeResponse::cut(std::uint64_t{300} << 20), kLowered},
      {"no length, no end", FakeResponse::endless(), kLowered},
      {"one byte past the real bound", FakeResponse::declares(kMaxSidecarBytes + 1), kMaxSidecarBytes},
  };
  for (const auto& lie : lies) {
    api->saved_download_bound = lie.bound;
    // A new counter for each answer, so one lie's bytes are not added to the next one's.
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto answer = lie.answer;
    backend.route("GET", kDownload, answer.counted(sent));
    EXPECT_EQ(download(), std::string("ERR:") + kSidecarTooLarge) << lie.name;
    EXPECT_LT(sent->load(), lie.bound + kSlack) << lie.name << ": the rest was never read";
    // The earlier file survives, so a refused download must not have truncated the chosen path on
    // its way.
    EXPECT_EQ(test::read_text(path), "old content") << lie.name;
    EXPECT_EQ(names_in(out), std::vector<std::string>{"keep.dwg"}) << lie.name;
    // A 100 would tell a listener that the download had finished.
    for (auto& e : progress()) EXPECT_NE(e["percent"], json::value(100)) << lie.name;
  }
}

// Each failure has its own message, and in none of them may the old file change or a partial one
// remain.
TEST_F(ArtifactSave, FailuresLeaveNoFile) {
  sign_in();
  const auto path = out / "keep.dwg";
  std::ofstream(path) << "old content";
  dialog->answer = path;

  // The connection breaks after 70,000 of 200,000 bytes, so the transfer is well under way when it
  // fails.
  FakeResponse aborted = FakeResponse::text(200, std::string(200'000, 'z'));
  aborted.abort_after = 70'000;
  backend.route("GET", kDownload, aborted);
  auto got = download();
  EXPECT_EQ(got.rfind("ERR:다운로드 스트림 오류: ", 0), 0u) << got;
  EXPECT_EQ(test::read_text(path), "old content");
  EXPECT_EQ(names_in(out), std::vector<std::string>{"keep.dwg"});
  for (auto& e : progress()) EXPECT_NE(e["percent"], json::value(100));

  backend.route("GET", kDownload, FakeResponse::text(404, "not here"));
  EXPECT_EQ(download(), "ERR:아티팩트 다운로드 실패 (HTTP 404)");
  // The status is judged before progress is reported.
  EXPECT_TRUE(progress().empty());

  backend.route("GET", kDownload, FakeResponse::text(200, "body"));
  dialog->answer = out / "no-such-folder" / "x.dwg";
  got = download();
  EXPECT_EQ(got.rfind("ERR:파일 저장 실패: ", 0), 0u) << got;
  // The answer is fine but its target cannot be created, and that shows before the first progress
  // event.
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(names_in(out), std::vector<std::string>{"keep.dwg"});

  // A server that goes silent within the body: the download ends once
  // nothing came for the stall interval, and the old file stays.
  api->transfer_stall = std::chrono::seconds(1);
  backend.route("GET", kDownload, FakeResponse::stalled("first bytes"));
  dialog->answer = path;
  EXPECT_EQ(download(), "ERR:다운로드 스트림 오류: no data received for 1 s");
  EXPECT_EQ(test::read_text(path), "old content");
  EXPECT_EQ(names_in(out), std::vector<std::string>{"keep.dwg"});

  // Here no response arrives at all, which has a different message from a body that breaks off.
  FakeResponse dropped;
  dropped.drop = true;
  backend.route("GET", kDownload, dropped);
  dialog->answer = path;
  got = download();
  EXPECT_EQ(got.rfind("ERR:다운로드 실패: ", 0), 0u) << got;
  EXPECT_EQ(test::read_text(path), "old content");
}

}  // namespace
}  // namespace vq
