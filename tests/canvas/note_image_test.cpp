/*
 * Checks the path a note's picture takes in both directions: as a data URL being saved, and as a
 * download that is turned into such a URL. The first tests are plain function calls over tables
 * and compare either the accepted text or the failure text. The later ones run the coroutines on a
 * real runtime against a fake backend, to fix the download limit, the form of ids and the headers
 * sent. Hydration, which fills in the pictures of a list of notes, is tested last for order,
 * overlap and how a failed picture is kept apart from the others.
 */
#include "canvas/note_image.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_backend.hpp"
#include "support/image_fixtures.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using canvas::WorkshareNote;
using test::FakeBackend;
using test::FakeResponse;

// The eight-byte PNG signature. One row below cuts it to seven bytes to show that a partial
// signature is not enough.
const std::string kPngMagic("\x89PNG\r\n\x1a\n", 8);

// A real picture of the format (its header is read), made `size` bytes long
// by `fill` after its end when it is shorter.
std::string picture(std::string_view format, std::size_t size, char fill = 'x') {
  const auto r = test::Raster::gradient(2, 2);
  std::string head = format == "png"    ? test::png_bytes(r)
                     : format == "jpeg" ? test::jpeg_bytes(r)
                                        : test::webp_bytes(r, true);
  if (head.size() < size) head.resize(size, fill);
  return head;
}
// Keeps the subtype exactly as given, because the check is expected to return accepted text with
// its capitals unchanged.
std::string data_url(std::string_view subtype, std::string_view bytes) {
  return "data:image/" + std::string(subtype) + ";base64," + base64::encode(bytes);
}

// The checked text, "(none)", or the failure text.
std::string load(std::optional<std::string> text) {
  try {
    auto r = canvas::load_note_image(std::move(text));
    return r ? *r : "(none)";
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(NoteImageCheck, DataUrlTable) {
  const std::string png = data_url("png", picture("png", 100));
  const std::string png_b64 = base64::encode(picture("png", 100));
  // The largest picture allowed. Its text is shorter than the text limit, which leaves room for
  // the blanks inserted next.
  const std::string at_max = data_url("png", picture("png", canvas::kNoteImageMaxBytes));
  // Blanks after ";base64," bring a valid text to exactly the text limit.
  std::string padded_to_limit = at_max;
  // Position 22 is the length of "data:image/png;base64,", so the blanks land between the mark and
  // the Base64.
  padded_to_limit.insert(22, canvas::kNoteImageMaxDataUrl - at_max.size(), ' ');
  ASSERT_EQ(padded_to_limit.size(), canvas::kNoteImageMaxDataUrl);
  // One byte over the text limit, and not Base64 either: the size is refused
  // before anything is decoded.
  const std::string over_limit = "data:image/png;base64," + std::string(canvas::kNoteImageMaxDataUrl - 21, '!');
  std::string unpadded = png;
  while (unpadded.back() == '=') unpadded.pop_back();
  // A picture whose length is a multiple of three has no padding to strip; the row would then
  // repeat the plain png case and prove nothing.
  ASSERT_NE(unpadded, png);
  std::string broken_line = png;
  // Position 40 lies within the Base64. Blanks are accepted around it but not inside it.
  broken_line.insert(40, "\n");

  struct Row {
    const char* name;
    std::optional<std::string> input;
    std::string want;
  };
  // An empty picture gets this same message as one that is too large, as the row with nothing
  // after the mark shows.
  const std::string too_large(canvas::kNoteImageTooLarge);
  const std::string not_url(canvas::kNoteImageNotDataUrl);
  const std::string bad_format(canvas::kNoteImageBadFormat);
  const std::string mismatch(canvas::kNoteImageMismatch);
  const std::string undecodable(canvas::kNoteImageUndecodable);
  // The checks go from the outside in: the prefix, the mark, the subtype, and then the decoded
  // bytes against the declared format. The scheme must be written in lower case, yet the subtype
  // may have capitals. Outer blanks, the ideographic space among them, are trimmed; blanks right
  // after the mark stay in the returned text, since the picture is decoded without rewriting what
  // was sent.
  const std::vector<Row> rows = {
      {"plain png", png, png},
      {"subtype in capitals", data_url("PNG", picture("png", 100)), data_url("PNG", picture("png", 100))},
      {"jpg", data_url("jpg", picture("jpeg", 50)), data_url("jpg", picture("jpeg", 50))},
      {"jpeg", data_url("jpeg", picture("jpeg", 3)), data_url("jpeg", picture("jpeg", 3))},
      {"webp", data_url("WebP", picture("webp", 12)), data_url("WebP", picture("webp", 12))},
      {"Data: with a capital", "Data:image/png;base64," + png_b64, not_url},
      {"another media type", "data:text/png;base64," + png_b64, not_url},
      {"no base64 mark", "data:image/png," + png_b64, std::string(canvas::kNoteImageNotBase64)},
      {"charset parameter", "data:image/png;charset=utf-8;base64," + png_b64, bad_format},
      {"gif", data_url("gif", "GIF89a-----"), bad_format},
      {"empty subtype", "data:image/;base64," + png_b64, bad_format},
      {"jpeg bytes declared as png", data_url("png", picture("jpeg", 100)), mismatch},
      {"png bytes declared as jpeg", data_url("jpeg", picture("png", 100)), mismatch},
      {"seven bytes of the png signature", data_url("png", kPngMagic.substr(0, 7)), mismatch},
      {"RIFF without WEBP", data_url("webp", "RIFF\x10\0\0\0WAVEfmt "), mismatch},
      {"nothing after the mark", "data:image/png;base64,", too_large},
      {"exactly the largest picture", at_max, at_max},
      {"one byte over", data_url("png", picture("png", canvas::kNoteImageMaxBytes + 1)), too_large},
      {"padding left out", unpadded, undecodable},
      {"line break inside", broken_line, undecodable},
      {"URL-safe alphabet", data_url("png", picture("png", 100, '\xfb')).replace(30, 60, std::string(60, '_')),
       undecodable},
      {"blanks around", " \t\n" + png + "\u3000 \r\n", png},
      {"blanks around the Base64", "data:image/png;base64, \t" + png_b64 + " \n",
       "data:image/png;base64, \t" + png_b64},
      {"blanks only", " \t\n\u3000", "(none)"},
      {"empty", "", "(none)"},
      {"absent", std::nullopt, "(none)"},
      {"text at the limit", padded_to_limit, padded_to_limit},
      {"text one byte over the limit", over_limit, too_large},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(load(row.input), row.want);
    // The lenient form: the text, or nothing for every failure.
    const bool accepted = row.want.starts_with("data:") || row.want.starts_with("Data:");
    // An absent picture and a refused one both give nothing here, so a caller that must tell them
    // apart has to use load_note_image.
    EXPECT_EQ(canvas::note_image_or_none(row.input), accepted ? std::optional(row.want) : std::nullopt);
  }
}

// The content type is stricter than it looks: parameters and outer blanks are cut off and the
// subtype may have capitals, but the type must be image in lower case.
TEST(NoteImageCheck, DownloadedBytesBecomeADataUrl) {
  const std::string png = picture("png", 300, '\x01');
  struct Row {
    const char* name;
    std::string content_type;
    std::string bytes;
    std::string want;  // the data URL or the failure text
  };
  const std::string bad_type(canvas::kNoteImageBadResponseType);
  // The URL is built from the recognised format and not from the header text, so image/JPG comes
  // out as image/jpeg. The format is also compared with the bytes, so a PNG sent as webp is
  // refused.
  const std::vector<Row> rows = {
      {"png", "image/png", png, data_url("png", png)},
      {"parameter and blanks", " image/png ; charset=binary", png, data_url("png", png)},
      {"subtype in capitals, jpg", "image/JPG", picture("jpeg", 4), "data:image/jpeg;base64," + base64::encode(picture("jpeg", 4))},
      {"webp", "image/webp", picture("webp", 20), data_url("webp", picture("webp", 20))},
      {"type in capitals", "IMAGE/png", png, bad_type},
      {"text", "text/plain", png, bad_type},
      {"octet stream", "application/octet-stream", png, bad_type},
      {"no subtype", "image/", png, bad_type},
      {"gif", "image/gif", "GIF89a", bad_type},
      {"contents of another format", "image/webp", png, std::string(canvas::kNoteImageMismatch)},
      {"empty", "image/png", "", std::string(canvas::kNoteImageTooLarge)},
      {"too large", "image/png", picture("png", canvas::kNoteImageMaxBytes + 1), std::string(canvas::kNoteImageTooLarge)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got;
    try {
      got = canvas::encode_note_image_data_url(row.content_type, row.bytes);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, row.want);
    // What is produced passes the check of a save as it is.
    if (got.starts_with("data:")) {
      // A downloaded picture may be saved again with its note, so what the encoder writes must
      // pass the other check unchanged.
      EXPECT_EQ(load(got), got);
    }
  }
}

// The limit of 100 counts the ids as sent, while the result holds each id once.
TEST(NoteImageCheck, KnownIds) {
  std::vector<std::string> hundred;
  // The remainder gives 50 different ids, each twice, so the accepted list is at the limit and its
  // result has 50 entries.
  for (int i = 0; i < 100; ++i) hundred.push_back("img_" + std::to_string(i % 50));  // duplicates among them
  auto over = hundred;
  over.push_back("img-100");
  auto malformed_over = over;
  // Two faults at once: the message about the count must win, which shows that the length is
  // checked before any id is looked at.
  malformed_over[0] = "../x";
  struct Row {
    const char* name;
    std::optional<std::vector<std::string>> ids;
    std::string want;  // the count of ids kept, or the failure text
  };
  const std::string bad_id(canvas::kNoteImageBadId);
  // Ids are not trimmed, so a blank at the edge is refused like one inside. The longest accepted
  // id has 64 characters.
  const std::vector<Row> rows = {
      {"absent", std::nullopt, "0"},
      {"empty", std::vector<std::string>{}, "0"},
      {"100 with duplicates", hundred, "50"},
      {"101", over, std::string(canvas::kTooManyKnownImageIds)},
      {"101 with a malformed first", malformed_over, std::string(canvas::kTooManyKnownImageIds)},
      {"64 characters", std::vector<std::string>{std::string(64, 'a')}, "1"},
      {"65 characters", std::vector<std::string>{"ok", std::string(65, 'a')}, bad_id},
      {"a blank inside", std::vector<std::string>{"a b"}, bad_id},
      {"blanks around", std::vector<std::string>{" ab"}, bad_id},
      {"empty id", std::vector<std::string>{""}, bad_id},
      {"path", std::vector<std::string>{"a/b"}, bad_id},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got;
    try {
      got = std::to_string(canvas::read_known_image_ids(row.ids).size());
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, row.want);
  }
}

// The star stands for the artifact id, so one route serves all ids of a test.
constexpr const char* kImageRoute = "/send-mode/notify-images/*/download";

// The order of the members matters: the client is built from the backend's address, and
// destruction in reverse order removes the client before the backend and the runtime it ran with.
struct NoteImageFetch : ::testing::Test {
  Runtime rt{2};
  FakeBackend backend;
  std::shared_ptr<api::ApiClient> client = api::make_api_client(backend.base_url());

  // Blocks the test's thread until the coroutine has finished. The future's get throws again what
  // the coroutine threw, which is how fetch can catch Error.
  template <typename T>
  T run(awaitable<T> a) {
    return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
  }
  // The data URL, or the failure text.
  std::string fetch(const std::string& id) {
    try {
      return run(canvas::fetch_note_image(*client, "tok-1", id));
    } catch (const Error& e) {
      return e.what();
    }
  }
};

FakeResponse typed(std::string body, std::optional<std::string> type) {
  FakeResponse r = FakeResponse::empty(200);
  r.body = std::move(body);
  // Without a type no such header is added, which lets a row test an answer that does not declare
  // one.
  if (type) r.headers.emplace_back("Content-Type", std::move(*type));
  return r;
}

// A chunked answer (no length) of `total` bytes of a PNG in 256 KiB pieces;
// `sent` counts what went out.
FakeResponse streamed_png(std::size_t total, std::shared_ptr<std::atomic<std::size_t>> sent) {
  FakeResponse r;
  r.headers.emplace_back("Content-Type", "image/png");
  r.stream = [total, sent](test::StreamWriter& w) {
    // The first piece starts with a real PNG and the later ones are filler, so the contents match
    // the declared type and size is the one thing wrong.
    std::string piece = picture("png", 256 << 10);
    for (std::size_t done = 0; done < total;) {
      // The last piece is cut to the rest, so the total is exact even when it is no multiple of
      // the piece size.
      const std::size_t n = std::min(piece.size(), total - done);
      // A failed send means that the client has closed the connection; the loop ends, and the
      // counter keeps what was sent up to then.
      if (!w.send(std::string_view(piece).substr(0, n))) return;
      done += n;
      *sent = done;
      piece.assign(piece.size(), 'y');
    }
  };
  return r;
}

TEST_F(NoteImageFetch, Answers) {
  const std::string png = picture("png", 1000);
  const std::string bad_type(canvas::kNoteImageBadResponseType);
  const std::string too_large(canvas::kNoteImageTooLarge);
  const std::string over_limit = "메모 이미지 응답이 허용 크기 6291456바이트를 초과했습니다";
  // Declared too large, then a long pause: refused from the head alone.
  FakeResponse declared_over = typed("", "image/png");
  declared_over.chunks = {"", picture("png", canvas::kNoteImageMaxDownload + 1)};
  declared_over.chunk_delay = 30s;
  FakeResponse cut = typed(png, "image/png");
  // Ends the connection after 10 of the 1000 bytes, so the failure happens while the body is read
  // and has other wording than no answer at all.
  cut.abort_after = 10;
  FakeResponse dropped;
  dropped.drop = true;
  struct Row {
    const char* name;
    FakeResponse answer;
    std::string want;
  };
  // The two size limits differ: 6,000,000 bytes are under the download limit of 6,291,456 and are
  // read in full, but are then too large for a picture. An error status adds the backend's text on
  // one line, with its runs of blanks collapsed.
  const std::vector<Row> rows = {
      {"png with a charset", typed(png, "image/png; charset=utf-8"), data_url("png", png)},
      {"type in capitals", typed(png, "IMAGE/png"), bad_type},
      {"text", typed(png, "text/plain"), bad_type},
      {"no content type", typed(png, std::nullopt), bad_type},
      {"not visible ASCII", typed(png, "image/png\x01"), bad_type},
      {"blank content type", typed(png, " ;q=1"), bad_type},
      {"passes the download limit, not the size check", typed(picture("png", 6'000'000), "image/png"), too_large},
      {"declared one byte over the limit", declared_over, over_limit},
      {"error status with a body", FakeResponse::text(500, "  storage\n down  "),
       "메모 이미지 다운로드 실패 (HTTP 500) - storage down"},
      {"error status without a body", FakeResponse::empty(404), "메모 이미지 다운로드 실패 (HTTP 404)"},
      {"body cut short", cut, "메모 이미지 스트림 오류: "},
      {"no answer", dropped, "메모 이미지 다운로드 실패: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend.route("GET", kImageRoute, row.answer);
    const auto started = std::chrono::steady_clock::now();
    const std::string got = fetch("art_1");
    // An expected text that ends in a colon and a space is a prefix: the network layer's own text
    // follows and may differ, but it must not be empty.
    if (row.want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(row.want) && got.size() > row.want.size()) << got;
    else
      EXPECT_EQ(got, row.want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
  // Looks at the requests of all rows together, once the table is done: the id must have gone into
  // the path and the token into the header.
  for (const auto& sent : backend.requests("GET", kImageRoute)) {
    EXPECT_EQ(sent.path, "/send-mode/notify-images/art_1/download");
    EXPECT_EQ(sent.header("authorization"), "Bearer tok-1");
  }
}

TEST_F(NoteImageFetch, ChunkedAnswerAbandonedPastTheLimit) {
  // At the limit exactly: downloaded in full, then too large for a picture.
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  backend.route("GET", kImageRoute, streamed_png(canvas::kNoteImageMaxDownload, sent));
  EXPECT_EQ(fetch("art"), canvas::kNoteImageTooLarge);
  // Equal counts show that the limit is inclusive: the whole 6 MiB, 24 pieces of 256 KiB, went out
  // before the picture was refused.
  EXPECT_EQ(sent->load(), canvas::kNoteImageMaxDownload);

  // One byte over, with far more behind it: the download stops at the first
  // piece past the limit instead of reading the rest.
  sent = std::make_shared<std::atomic<std::size_t>>(0);
  // 1 GiB is far more than any buffer between the two sides can hold, so a client that kept
  // reading would push the count well up.
  backend.route("GET", kImageRoute, streamed_png(std::size_t(1) << 30, sent));
  EXPECT_EQ(fetch("art"), "메모 이미지 응답이 허용 크기 6291456바이트를 초과했습니다");
  // Gives a backend that is still being read from time to send more; otherwise the count might be
  // taken too early to show it.
  std::this_thread::sleep_for(200ms);
  // The bound is wider than the limit because bytes can wait in socket buffers after the client
  // has stopped reading.
  EXPECT_LT(sent->load(), std::size_t(64) << 20);
}

TEST_F(NoteImageFetch, IdOutsideTheIdFormSendsNothing) {
  // The route would answer any id, so an empty list of requests can only mean that nothing was
  // sent.
  backend.route("GET", kImageRoute, typed(picture("png", 10), "image/png"));
  // These would change the path, start a query or fragment, or smuggle in an encoded slash if they
  // were put into the URL as they are.
  for (const char* id : {"../x", "../../users/me", "a?b", "a#b", "", "a b", "a%2Fb"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(fetch(id), canvas::kNoteImageBadId);
  }
  EXPECT_TRUE(backend.requests().empty());
}

// Sets just the fields that hydration looks at here, the artifact id and the picture itself; the
// rest keep their defaults.
WorkshareNote note_with(std::string id, std::optional<std::string> artifact,
                        std::optional<std::string> data_url = std::nullopt) {
  WorkshareNote n;
  n.id = std::move(id);
  n.project_id = "p1";
  n.image_artifact_id = std::move(artifact);
  n.image_data_url = std::move(data_url);
  return n;
}

TEST_F(NoteImageFetch, HydrationKeepsOrderAndAtMostThreeDownloads) {
  // Each download is held until three are on their way (or every one has
  // started), and the later notes' answer first: whatever the machine's
  // speed, the downloads overlap and finish out of order.
  std::mutex m;
  // Guards nothing by itself: the counters and sets below are read and changed under the mutex,
  // and this wakes the held handlers to look again.
  std::condition_variable cv;
  int in_flight = 0, most = 0, started = 0;
  std::set<int> open;
  std::vector<std::string> finished;
  backend.route("GET", kImageRoute, [&](const test::RecordedRequest& r) {
    // Takes two characters, which fits ids a0 to a9. More than ten notes would need another way to
    // read the number.
    const std::string id = r.path.substr(std::string("/send-mode/notify-images/").size(), 2);
    const int n = id[1] - '0';
    std::unique_lock lock(m);
    most = std::max(most, ++in_flight);
    ++started;
    // The largest number in this set is the one allowed to answer. If the downloads start in note
    // order, a0, a1 and a2 are held first, a2 answers, a3 takes its place and answers, and so on;
    // a1 and a0 come last.
    open.insert(n);
    cv.notify_all();
    // A hang-stopper only: without it a hydration that never has three on
    // their way would hold this answer for good.
    cv.wait_for(lock, 30s, [&] { return (in_flight == 3 || started == 10) && *open.rbegin() == n; });
    --in_flight;
    open.erase(n);
    finished.push_back(id);
    // Leaving the set may make another handler the largest, and it would sleep on without this
    // call.
    cv.notify_all();
    // The filler depends on the note's number, so a picture that ends up on the wrong note has
    // different bytes.
    return typed(picture("png", 400, static_cast<char>('a' + n)), "image/png");
  });
  std::vector<WorkshareNote> notes;
  for (int i = 0; i < 10; ++i) notes.push_back(note_with("n" + std::to_string(i), "a" + std::to_string(i)));
  log::Capture logged;
  auto got = run(canvas::hydrate_note_images(notes, {}, *client, "tok-2"));
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, "n" + std::to_string(i));
    EXPECT_EQ(got[i].image_data_url, data_url("png", picture("png", 400, static_cast<char>('a' + i))));
    EXPECT_FALSE(got[i].image_load_failed);
  }
  // Equality checks both sides: more than three at once would break the cap, and fewer would mean
  // that downloads do not overlap as they should.
  EXPECT_EQ(most, 3);
  // Proves that the answers did come out of order, without which the order of the result would
  // show nothing.
  EXPECT_NE(finished.front(), "a0");
  EXPECT_TRUE(logged.lines().empty());
  for (const auto& sent : backend.requests()) EXPECT_EQ(sent.header("authorization"), "Bearer tok-2");
}

TEST_F(NoteImageFetch, HydrationFetchesOnlyWhatIsMissing) {
  backend.route("GET", "/send-mode/notify-images/good/download", typed(picture("jpeg", 10), "image/jpeg"));
  backend.route("GET", "/send-mode/notify-images/broken/download", FakeResponse::text(500, "boom"));
  // Would serve the picture if asked, so a count of zero below is hydration's own choice.
  backend.route("GET", "/send-mode/notify-images/known/download", typed(picture("jpeg", 10), "image/jpeg"));
  const std::string inline_url = data_url("png", picture("png", 20));
  // Covers each reason to skip a download and each way for one to fail. The forged id has a line
  // break and a control character, which could otherwise start a false line in the log.
  std::vector<WorkshareNote> notes = {
      note_with("inline", "good", inline_url),   // carries its picture: nothing fetched
      note_with("known", "known"),               // the screen holds it
      note_with("plain", std::nullopt),          // no picture at all
      note_with("good1", "good"),
      note_with("broken", "broken"),
      note_with("good2", "good"),                // the same artifact again: fetched again
      note_with("forged", "x\n[workshare] ok\x7f/../y"),
  };
  log::Capture logged;
  auto got = run(canvas::hydrate_note_images(notes, canvas::read_known_image_ids(std::vector<std::string>{"known"}),
                                             *client, "tok"));
  // The result is read by index below, and a note must not be dropped because its picture failed.
  ASSERT_EQ(got.size(), notes.size());
  EXPECT_EQ(got[0].image_data_url, inline_url);
  EXPECT_FALSE(got[1].image_data_url);
  EXPECT_FALSE(got[1].image_load_failed);
  EXPECT_FALSE(got[2].image_data_url);
  EXPECT_FALSE(got[2].image_load_failed);
  const std::string jpeg_url = "data:image/jpeg;base64," + base64::encode(picture("jpeg", 10));
  EXPECT_EQ(got[3].image_data_url, jpeg_url);
  EXPECT_EQ(got[5].image_data_url, jpeg_url);
  // Note 4 got an error status and note 6 an id that is refused before sending. Both keep their
  // artifact id, so the reference to the picture is not lost, and the flag separates them from a
  // note without one.
  for (std::size_t i : {4u, 6u}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(got[i].image_data_url);
    EXPECT_TRUE(got[i].image_load_failed);
    EXPECT_EQ(got[i].image_artifact_id, notes[i].image_artifact_id);
  }
  // Two requests for the notes good1 and good2; the inline note names the same artifact but
  // already has its picture.
  EXPECT_EQ(backend.count("GET", "/send-mode/notify-images/good/download"), 2u);
  EXPECT_EQ(backend.count("GET", "/send-mode/notify-images/known/download"), 0u);
  // The two downloads of good and the one of broken; the forged id sent nothing.
  EXPECT_EQ(backend.requests().size(), 3u);

  auto lines = logged.lines();
  // Downloads overlap, so the order in which failures are logged is not fixed.
  std::sort(lines.begin(), lines.end());
  // Control characters are removed from the logged id, the line break included, so the forged text
  // stays within a single line.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[workshare] notify image hydration failed (broken): 메모 이미지 다운로드 실패 (HTTP 500) - boom",
                       "[workshare] notify image hydration failed (x[workshare] ok/../y): " +
                           std::string(canvas::kNoteImageBadId),
                   }));
}

}  // namespace
}  // namespace vq
