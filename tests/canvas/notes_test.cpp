/*
 * Runs the shared-note commands (save, delete, list) against a fake backend and compares their
 * answers, refusals and sent requests as exact text. A test sets the backend's routes, calls a
 * command by name with JSON arguments, and then reads the answer and the requests the backend
 * recorded. Routes and recorded requests live on the fixture for the whole test: a route stands
 * until it is set again, and requests pile up until cleared, so a count is only meaningful after a
 * clear. Pictures come back as references, which the fixture turns into their data URLs before
 * comparing. The streaming reader behind the list is also driven directly, with answers cut into
 * pieces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "app/pictures.hpp"
#include "canvas/note_list.hpp"
#include "canvas/notes.hpp"
#include "util/crypto.hpp"
#include "workshare/workshare_fixture.hpp"
#include "support/image_fixtures.hpp"
#include "support/repeat_text.hpp"

namespace vq {
namespace {

using test::FakeResponse;

// The collection path takes POST (create) and GET (list); the path with the note id takes PATCH
// (update) and DELETE.
constexpr const char* kCards = "/send-mode/projects/p1/notify-cards";
constexpr const char* kCard = "/send-mode/projects/p1/notify-cards/n1";
// Answer of a save or delete whose expected user id or email does not match the signed-in account.
constexpr std::string_view kChanged = "ERR:인증 계정이 변경되어 이전 작업을 취소했습니다.";

// A real picture whose bytes differ by `fill` after its end.
std::string png_url(char fill = 'x') {
  std::string bytes = test::png_bytes(test::Raster::gradient(2, 2));
  // The added bytes leave the picture acceptable to a save but change its data URL, so a test can
  // tell the picture it sent (`s`) from one the server holds (`o`).
  bytes.append(8, fill);
  return "data:image/png;base64," + base64::encode(bytes);
}

using test::repeat;

// A card as the server keeps it.
json::object card(std::string id = "n1") {
  // The values are picked to show conversions: pink and 240 x 150 differ from the defaults teal
  // and 208 x 132, the whole number 12 must come back as 12.0, and the author's outer blanks must
  // go.
  return json::object{{"id", id},          {"projectId", "p1"}, {"text", "메모"},
                      {"position", json::object{{"x", 12}, {"y", -3.5}}},
                      {"widthPx", 240},    {"heightPx", 150},   {"color", "pink"},
                      {"author", " 김철수 "}, {"updatedAt", "2026-01-02T03:04:05.678Z"}};
}

// Fixture for a signed-in member. Creates and updates are answered with the same stored card
// whatever was sent, so what a save sent has to be read from the request and not from the answer.
// Tests that list or delete add those routes themselves.
class SharedNotes : public test::WorkshareFixture {
 public:
  // A member's picture reaches the page only as the core's reference; shown
  // here as the source the core keeps behind it.
  void sources_for_refs(json::value& answer) {
    // A save answers one note and a list answers an array; wrapping the single note lets one loop
    // serve both. The value stays an array afterwards, so the caller has to unwrap it. Anything
    // else, such as the null of a delete, is left alone.
    if (answer.is_object()) answer = json::array{answer};
    else if (!answer.is_array()) return;
    auto& pictures = pictures::picture_service(*app.app());
    for (auto& note : answer.as_array())
      if (auto* o = note.if_object())
        if (auto* picture = o->if_contains("imageDataUrl"); picture && picture->is_string()) {
          // A picture that is no reference fails the test here, with the message cut to 40
          // characters because a data URL can run to megabytes. A reference the picture service
          // cannot resolve becomes the text "unknown reference", which then fails the caller's
          // comparison.
          const auto ref = json::view(picture->as_string());
          EXPECT_TRUE(ref.starts_with("vqpic:")) << ref.substr(0, 40);
          *picture = json::value(
              app.run(pictures.source_of(pictures.account(), std::string(ref))).value_or("unknown reference"));
        }
  }
  // Folds both outcomes into one string, so a table row can expect either JSON text or "ERR:" plus
  // the message. The prefix is what tells them apart.
  std::string call(std::string_view command, json::object args = {}) {
    auto r = invoke(command, std::move(args));
    if (!r.ok) return "ERR:" + r.error;
    // Has to be read before the references are resolved, because that step turns a single object
    // into an array.
    const bool one = r.value.is_object();
    sources_for_refs(r.value);
    return json::write(one ? r.value.as_array().front() : r.value);
  }
 protected:
  void SetUp() override {
    sign_in();
    // Set after signing in, with the recorded requests cleared last, so that a test starts from an
    // empty record.
    backend.route("POST", kCards, FakeResponse::json(201, card()));
    backend.route("PATCH", kCard, FakeResponse::json(200, card()));
    backend.clear_requests();
  }
  // The body of the one request a save sent, or "ERR:" and its failure text
  // (then nothing may have been sent).
  std::string sent_body(json::object args) {
    // Cleared first, so the count below covers this save alone. The record is not cleared again on
    // the way out, which lets a caller look at the method, path and headers of the same request
    // afterwards.
    backend.clear_requests();
    auto got = call("workshare_note_save", std::move(args));
    auto sent = backend.requests();
    if (got.starts_with("ERR:")) {
      EXPECT_TRUE(sent.empty()) << got;
      return got;
    }
    // A wrong count is returned as text that can match no expected body, so the failure shows the
    // number of requests.
    if (sent.size() != 1) return "sent " + std::to_string(sent.size()) + " requests";
    return sent[0].body;
  }
};

// Takes `args` by value, so the shared base arguments stay as they are from row to row. A key in
// `more` replaces the same key in the base; a new key is added.
json::object with(json::object args, const json::object& more) {
  for (const auto& item : more) args[item.key()] = item.value();
  return args;
}

// The argument names differ from the sent ones: `body` goes out as `text`, `x` and `y` nest under
// `position`, and `width` and `height` become `widthPx` and `heightPx`. Bodies are compared as
// text, so the order of members is checked too.
TEST_F(SharedNotes, SaveSendsTheCardBody) {
  const json::object create = {{"projectId", "p1"}, {"body", "메모"}, {"x", 10}, {"y", 20}};
  // An `id` makes the save an update, and an update must say what changed. `changedFields` is left
  // out here so that each row supplies its own; the row that uses `update` as it stands expects a
  // refusal.
  const json::object update = with(create, {{"id", "n1"}, {"color", "blue"}, {"width", 300}, {"height", 200}});
  // End of a create body when no colour is given: teal is the default. Rows with another text or
  // colour spell the body out.
  const std::string base = R"("text":"메모","color":"teal")";
  const std::string url = png_url();
  struct Row {
    const char* name;
    json::object args;
    // Either the exact body of the one request, or "ERR:" and the message, in which case nothing
    // may have been sent.
    std::string want;
  };
  // Out-of-range numbers are pulled to the limit, not refused: width 100 becomes 160, height 2000
  // becomes 1280, x 2000000 becomes 1000000. Fractions round with halves away from zero, so 333.5
  // gives 334 and -20.5 gives -21. Infinite or NaN values are refused. The text limit counts
  // characters, not bytes: 20001 three-byte characters are cut to 20000. An update sends fields in
  // the order listed, so color then body puts `color` first, and a repeated name counts once.
  const std::vector<Row> rows = {
      {"no size", create, R"({"position":{"x":10,"y":20},"widthPx":208,"heightPx":132,)" + base + "}"},
      {"sizes limited", with(create, {{"width", 100}, {"height", 2000}}),
       R"({"position":{"x":10,"y":20},"widthPx":160,"heightPx":1280,)" + base + "}"},
      {"halves away from zero", with(create, {{"width", 333.5}, {"x", -20.5}, {"y", 0.49}}),
       R"({"position":{"x":-21,"y":0},"widthPx":334,"heightPx":132,)" + base + "}"},
      {"far positions limited", with(create, {{"x", 2'000'000}, {"y", -2e9}}),
       R"({"position":{"x":1000000,"y":-1000000},"widthPx":208,"heightPx":132,)" + base + "}"},
      {"colour with a capital", with(create, {{"color", "Teal"}}), "ERR:지원하지 않는 메모 색상입니다"},
      {"colour with a blank", with(create, {{"color", " teal"}}), "ERR:지원하지 않는 메모 색상입니다"},
      {"colour given", with(create, {{"color", "violet"}}),
       R"({"position":{"x":10,"y":20},"widthPx":208,"heightPx":132,"text":"메모","color":"violet"})"},
      {"long body cut", with(create, {{"body", repeat("가", 20'001)}}),
       R"({"position":{"x":10,"y":20},"widthPx":208,"heightPx":132,"text":")" + repeat("가", 20'000) +
           R"(","color":"teal"})"},
      {"blank body kept", with(create, {{"body", " \n "}}),
       R"({"position":{"x":10,"y":20},"widthPx":208,"heightPx":132,"text":" \n ","color":"teal"})"},
      {"position not finite", with(create, {{"x", std::numeric_limits<double>::infinity()}}),
       "ERR:좌표 값이 올바르지 않습니다"},
      {"size not finite", with(create, {{"height", std::nan("")}}), "ERR:메모 크기 값이 올바르지 않습니다"},
      {"bad note id", with(create, {{"id", "n.1"}}), "ERR:invalid project id"},
      {"empty project id", with(create, {{"projectId", ""}}), "ERR:invalid project id"},
      {"create with a picture", with(create, {{"imageDataUrl", url}}),
       R"({"position":{"x":10,"y":20},"widthPx":208,"heightPx":132,)" + base + R"(,"imageDataUrl":")" + url + "\"}"},
      {"create clearing, the URL unchecked", with(create, {{"imageClear", true}, {"imageDataUrl", "data:nonsense"}}),
       R"({"position":{"x":10,"y":20},"widthPx":208,"heightPx":132,)" + base + R"(,"imageDataUrl":null,"images":[]})"},
      {"a bad picture", with(create, {{"imageDataUrl", "data:image/gif;base64,R0lGODlh"}}),
       "ERR:메모 이미지는 PNG, JPEG, WebP 형식이어야 합니다"},
      {"a blank picture is none", with(create, {{"imageDataUrl", "  "}}),
       R"({"position":{"x":10,"y":20},"widthPx":208,"heightPx":132,)" + base + "}"},
      {"colour then body", with(update, {{"changedFields", json::array{"color", "body"}}}),
       R"({"color":"blue","text":"메모"})"},
      {"size alone", with(update, {{"changedFields", json::array{"size"}}}), R"({"widthPx":300,"heightPx":200})"},
      {"each once, at its first place", with(update, {{"changedFields", json::array{"position", "body", "position"}}}),
       R"({"position":{"x":10,"y":20},"text":"메모"})"},
      {"empty list", with(update, {{"changedFields", json::array{}}}), "ERR:메모 저장 변경 항목이 비어 있습니다"},
      {"no list", update, "ERR:메모 저장 변경 항목이 필요합니다"},
      {"image without a change", with(update, {{"changedFields", json::array{"image"}}}),
       "ERR:메모 이미지 변경 값이 없습니다"},
      {"image cleared", with(update, {{"changedFields", json::array{"image"}}, {"imageClear", true}}),
       R"({"imageDataUrl":null,"images":[]})"},
      {"an unknown name", with(update, {{"changedFields", json::array{"body", "text"}}}),
       "ERR:invalid args `changedFields` for command `workshare_note_save`: unknown variant `text`, expected one of "
       "`body`, `position`, `size`, `color`, `image`"},
      {"a create ignores the list", with(create, {{"changedFields", json::array{}}}),
       R"({"position":{"x":10,"y":20},"widthPx":208,"heightPx":132,)" + base + "}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sent_body(row.args), row.want);
  }
  // Where each call goes.
  sent_body(create);
  // `requests()` still holds the create sent just above. Index 0 is its only request, since
  // `sent_body` clears the record before it calls.
  EXPECT_EQ(backend.requests()[0].method, "POST");
  EXPECT_EQ(backend.requests()[0].header("authorization"), "Bearer acc-1");
  sent_body(with(update, {{"changedFields", json::array{"body"}}}));
  EXPECT_EQ(backend.requests()[0].method, "PATCH");
  EXPECT_EQ(backend.requests()[0].path, kCard);
}

// The answered note is built from the server's card, except for the picture, which follows what
// the save was given.
TEST_F(SharedNotes, SaveAnswersTheNoteWithItsOwnPicture) {
  const std::string url = png_url('s');
  auto answered = [&](json::object args) { return json::parse(call("workshare_note_save", std::move(args))); };
  const json::object create = {{"projectId", "p1"}, {"body", "b"}, {"x", 1}, {"y", 2}};

  // The server's card names no picture: the note carries the one just sent.
  auto created = answered(with(create, {{"imageDataUrl", " " + url + "\n"}}));
  // The URL went in with a leading blank and a trailing newline, and is answered without them.
  EXPECT_EQ(created.at("imageDataUrl"), json::value(url));
  // The text is the card's, not the "b" that was sent. The nested position is flattened to `posX`
  // and `posY`, and whole numbers come back as 12.0 and 240.0.
  EXPECT_EQ(json::write(created),
            R"({"id":"n1","projectId":"p1","body":"메모","posX":12.0,"posY":-3.5,"width":240.0,"height":150.0,)"
            R"("color":"pink","imageDataUrl":")" +
                url + R"(","imageArtifactId":null,"imageLoadFailed":false,"author":"김철수",)"
                      R"("updatedAt":"2026-01-02T03:04:05.678Z"})");

  // An update that does not list "image" sends no picture, yet answers it.
  auto updated = answered(with(create, {{"id", "n1"}, {"imageDataUrl", url}, {"changedFields", json::array{"body"}}}));
  // Takes the last request, because the create's POST is still on record. Only the body was listed
  // as changed, so neither the position nor the picture may appear.
  EXPECT_EQ(backend.requests().back().body, R"({"text":"b"})");
  EXPECT_EQ(updated.at("imageDataUrl"), json::value(url));

  // A clear answers no picture whatever the card holds.
  auto with_picture = card();
  // Another fill than the picture sent earlier, so a stored picture leaking into the answer would
  // be recognisable.
  with_picture["imageDataUrl"] = png_url('o');
  backend.route("PATCH", kCard, FakeResponse::json(200, with_picture));
  auto cleared = answered(with(create, {{"id", "n1"}, {"imageClear", true}, {"changedFields", json::array{"image"}}}));
  EXPECT_TRUE(cleared.at("imageDataUrl").is_null());

  // An answer that is no card fails after the server stored the note.
  backend.route("POST", kCards, FakeResponse::json(201, json::object{{"id", "n1"}}));
  // The reply has a success status and an id but no project id, which is enough to make it no
  // card.
  EXPECT_EQ(call("workshare_note_save", create), "ERR:공유 메모 응답 형식이 올바르지 않습니다");
  backend.route("POST", kCards, FakeResponse::text(422, "  too many\n"));
  // The server's text is appended to the status with its outer blanks removed: "  too many\n" ends
  // up as "too many".
  EXPECT_EQ(call("workshare_note_save", create), "ERR:공유 메모 작성 실패 (HTTP 422) - too many");
}

TEST_F(SharedNotes, ChangesCheckTheAccount) {
  backend.route("DELETE", kCard, FakeResponse::empty(204));
  // The three changes that carry the account check: create, update and delete. The arguments name
  // no expected account, so the loop can add a wrong or a right one.
  const std::vector<std::pair<std::string, json::object>> changes = {
      {"workshare_note_save", {{"projectId", "p1"}, {"body", "b"}, {"x", 0}, {"y", 0}}},
      {"workshare_note_save",
       {{"projectId", "p1"}, {"id", "n1"}, {"body", "b"}, {"x", 0}, {"y", 0}, {"changedFields", json::array{"body"}}}},
      {"workshare_note_delete", {{"projectId", "p1"}, {"id", "n1"}}},
  };
  for (const auto& [command, args] : changes) {
    SCOPED_TRACE(json::write(args));
    backend.clear_requests();
    // The id and the email are tried separately, since either one alone must be enough to stop the
    // change.
    EXPECT_EQ(call(command, with(args, {{"expectedAuthUserId", "u2"}})), kChanged);
    EXPECT_EQ(call(command, with(args, {{"expectedAuthEmail", "lee@example.com"}})), kChanged);
    // Checked after both refusals and before the matching call: the comparison has to come before
    // the request, not after it. The final count of one depends on this too.
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_FALSE(call(command, with(args, {{"expectedAuthUserId", "u1"}})).starts_with("ERR:"));
    EXPECT_EQ(backend.requests().size(), 1u);
  }
}

TEST_F(SharedNotes, ListReadsCards) {
  const std::string inline_url = png_url('i');
  // Carries just the two ids, the least a card may have; everything else must come from defaults.
  auto bare = json::object{{"id", "n2"}, {"projectId", "p1"}};
  auto odd = card("n3");
  // A save refuses a capitalised colour, but a list must still show the note, so the unknown
  // colour falls back to teal. In the same spirit the blank author below becomes null.
  odd["color"] = "Pink";
  odd["author"] = "   ";
  // With no `imageDataUrl` on the card, the first image supplies both the picture and, with its
  // blanks removed, the artifact id.
  odd["images"] = json::array{json::object{{"artifactId", "  art-1  "}, {"dataUrl", inline_url}}};
  auto bad_inline = card("n4");
  // A GIF is not an accepted type. The note stays in the list without a picture, and
  // `imageLoadFailed` stays false because nothing was downloaded.
  bad_inline["imageDataUrl"] = "data:image/gif;base64,R0lGODlh";
  // The listed form of `card()`. One row reuses it by replacing two characters at offset 7, where
  // the id starts after `{"id":"`, so the id must stay first and two characters long.
  const std::string read_card = R"({"id":"n1","projectId":"p1","body":"메모","posX":12.0,"posY":-3.5,"width":240.0,)"
                                R"("height":150.0,"color":"pink","imageDataUrl":null,"imageArtifactId":null,)"
                                R"("imageLoadFailed":false,"author":"김철수","updatedAt":"2026-01-02T03:04:05.678Z"})";
  struct Row {
    const char* name;
    json::value answer;
    // Empty for the card of bare ids: its time is the moment of reading, so it is checked field by
    // field and not as one text.
    std::string want;
  };
  const std::string format = "ERR:공유 메모 응답 형식이 올바르지 않습니다";
  // `cards` decides whenever it is present: an empty array gives an empty list even beside a
  // filled `notifyCards`, and a value that is no array is an error, not a reason to fall back.
  // `notifyCards` counts only when `cards` is absent.
  const std::vector<Row> rows = {
      {"one card", json::object{{"cards", json::array{card()}}}, "[" + read_card + "]"},
      {"defaults", json::object{{"cards", json::array{bare}}}, ""},
      {"odd values", json::object{{"cards", json::array{odd}}},
       R"([{"id":"n3","projectId":"p1","body":"메모","posX":12.0,"posY":-3.5,"width":240.0,"height":150.0,)"
       R"("color":"teal","imageDataUrl":")" +
           inline_url +
           R"(","imageArtifactId":"art-1","imageLoadFailed":false,"author":null,)"
           R"("updatedAt":"2026-01-02T03:04:05.678Z"}])"},
      {"an inline picture that fails its check", json::object{{"cards", json::array{bad_inline}}},
       "[" + std::string(read_card).replace(7, 2, "n4") + "]"},
      {"empty cards beside full notifyCards", json::object{{"cards", json::array{}}, {"notifyCards", json::array{card()}}},
       "[]"},
      {"only notifyCards", json::object{{"notifyCards", json::array{card()}}}, "[" + read_card + "]"},
      {"cards not an array", json::object{{"cards", json::object{}}, {"notifyCards", json::array{card()}}}, format},
      {"neither", json::object{{"items", json::array{}}}, format},
      {"a bare array", json::array{card()}, format},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend.route("GET", kCards, FakeResponse::json(200, row.answer));
    const std::string got = call("workshare_notes_list", {{"projectId", "p1"}});
    if (!row.want.empty()) {
      EXPECT_EQ(got, row.want);
      continue;
    }
    // A card of ids only: position 0, 0, the default size and colour, the
    // time of reading.
    auto note = json::parse(got).at(0).as_object();
    // Compared as written text, so a whole number 0 would fail: positions have to stay floating
    // point.
    EXPECT_EQ(json::write(json::value(note).at("posX")), "0.0");
    EXPECT_EQ(note.at("posY"), json::value(0.0));
    EXPECT_EQ(note.at("width"), json::value(208.0));
    EXPECT_EQ(note.at("height"), json::value(132.0));
    EXPECT_EQ(note.at("color"), json::value("teal"));
    EXPECT_EQ(note.at("body"), json::value(""));
    EXPECT_TRUE(note.at("author").is_null());
    const auto when = json::view(note.at("updatedAt").as_string());
    // Same shape as 2026-01-02T03:04:05.678Z: 24 characters, with milliseconds and a closing Z.
    EXPECT_EQ(when.size(), 24u);
    EXPECT_TRUE(when.ends_with("Z"));
  }
  EXPECT_EQ(backend.requests("GET", kCards).back().header("authorization"), "Bearer acc-1");
}

TEST_F(SharedNotes, ListFetchesMissingPicturesAndFailsOnAnUnreadableCard) {
  // Builds a card whose picture is known only by its artifact id, so the list has to download it
  // unless the caller already holds it.
  auto referenced = [](std::string id, std::string artifact) {
    auto c = card(std::move(id));
    c["images"] = json::array{json::object{{"artifactId", std::move(artifact)}}};
    return c;
  };
  const std::string png = test::png_bytes(test::Raster::gradient(2, 2));
  FakeResponse picture = FakeResponse::empty(200);
  picture.body = png;
  picture.headers.emplace_back("Content-Type", "image/png");
  backend.route("GET", "/send-mode/notify-images/art-1/download", picture);
  backend.route("GET", "/send-mode/notify-images/art-2/download", FakeResponse::text(500, "gone"));
  backend.route("GET", kCards,
                FakeResponse::json(200, json::object{{"cards", json::array{referenced("a", "art-1"), referenced("b", "art-2"),
                                                                           referenced("c", "held")}}}));
  // Three outcomes side by side. The first picture is downloaded, the second download answers 500,
  // and the third is named as known. The last two both come back without a picture; only
  // `imageLoadFailed` tells a failed download from one that was skipped.
  auto notes = json::parse(call("workshare_notes_list", {{"projectId", "p1"}, {"knownImageArtifactIds", json::array{"held"}}}));
  ASSERT_TRUE(notes.is_array()) << json::write(notes);
  EXPECT_EQ(notes.at(0).at("imageDataUrl"), json::value("data:image/png;base64," + base64::encode(png)));
  EXPECT_TRUE(notes.at(1).at("imageDataUrl").is_null());
  EXPECT_EQ(notes.at(1).at("imageLoadFailed"), json::value(true));
  EXPECT_TRUE(notes.at(2).at("imageDataUrl").is_null());
  EXPECT_EQ(notes.at(2).at("imageLoadFailed"), json::value(false));
  // No route exists for this id; the list must not even ask.
  EXPECT_EQ(backend.count("GET", "/send-mode/notify-images/held/download"), 0u);

  // One card without a project id fails the list after the others' pictures
  // were fetched.
  backend.clear_requests();
  backend.route("GET", kCards,
                FakeResponse::json(200, json::object{{"cards", json::array{referenced("a", "art-1"),
                                                                           json::object{{"id", "x"}}}}}));
  EXPECT_EQ(call("workshare_notes_list", {{"projectId", "p1"}}), "ERR:공유 메모 응답 형식이 올바르지 않습니다");
  EXPECT_EQ(backend.count("GET", "/send-mode/notify-images/art-1/download"), 1u);

  // The known ids are checked before any token is taken or call sent.
  backend.route("GET", kCards, FakeResponse::json(200, json::object{{"cards", json::array{}}}));
  backend.clear_requests();
  json::array many;
  // Builds 101 ids, one over the limit. Dropping one below leaves 100, which must pass, so both
  // sides of the limit are covered.
  for (int i = 0; i < 101; ++i) many.emplace_back("id" + std::to_string(i));
  EXPECT_EQ(call("workshare_notes_list", {{"projectId", "p1"}, {"knownImageArtifactIds", many}}),
            "ERR:재사용할 메모 이미지가 너무 많습니다");
  EXPECT_TRUE(backend.requests().empty());
  many.pop_back();
  EXPECT_FALSE(call("workshare_notes_list", {{"projectId", "p1"}, {"knownImageArtifactIds", many}}).starts_with("ERR"));
  // Both the project id and the artifact id are malformed here; the message shows that the project
  // id is checked first. The next call repairs the project id and gets the artifact message.
  EXPECT_EQ(call("workshare_notes_list", {{"projectId", "p.1"}, {"knownImageArtifactIds", json::array{"a b"}}}),
            "ERR:invalid project id");
  EXPECT_EQ(call("workshare_notes_list", {{"projectId", "p1"}, {"knownImageArtifactIds", json::array{"a b"}}}),
            "ERR:메모 이미지 식별자 형식이 올바르지 않습니다");
  backend.route("GET", kCards, FakeResponse::text(503, "later"));
  EXPECT_EQ(call("workshare_notes_list", {{"projectId", "p1"}}), "ERR:공유 메모 조회 실패 (HTTP 503) - later");
}

TEST_F(SharedNotes, ListReadsTheAnswerAsWritten) {
  // The answer as the server's text, read as a parsed document would be: the
  // last of a repeated member counts, members of nested objects are not the
  // card's, and a text that is no JSON fails with the parser's own cause.
  const std::string a = R"({"id":"a","projectId":"p1"})";
  const std::string b = R"({"id":"b","projectId":"p1"})";
  // The expected note for a card of bare ids stamped with time "t", with parameters for what a row
  // changes. `artifact` is pasted in as raw JSON, so a text has to bring its own quotes, as in
  // "\"a1\"".
  auto note = [](std::string id, std::string body = "", std::string color = "teal", double x = 0,
                 std::string artifact = "null") {
    return R"({"id":")" + id + R"(","projectId":"p1","body":")" + body + R"(","posX":)" +
           json::write(json::value(x)) + R"(,"posY":0.0,"width":208.0,"height":132.0,"color":")" + color +
           R"(","imageDataUrl":null,"imageArtifactId":)" + artifact +
           R"(,"imageLoadFailed":false,"author":null,"updatedAt":"t"})";
  };
  // Inserts the time just before the closing brace. Without it the note would carry the moment of
  // reading and could not be compared as text.
  auto stamped = [](std::string card) { return card.insert(card.size() - 1, R"(,"updatedAt":"t")"); };
  const std::string format = "ERR:공유 메모 응답 형식이 올바르지 않습니다";
  struct Row {
    const char* name;
    std::string answer;
    std::string want;  // empty: the parser's failure for this text
  };
  // Last wins even when the last value is unusable: colour "pink" followed by 7 gives the default
  // teal, not pink. For x given as 4, then 9 inside `z`, then 5, the result is 5. Only the first
  // entry of `images` is looked at, so a plain text there means no picture although the second
  // entry names one.
  const std::vector<Row> rows = {
      {"notifyCards before cards", R"({"notifyCards":[)" + stamped(a) + R"(],"cards":[)" + stamped(b) + "]}",
       "[" + note("b") + "]"},
      {"cards given twice", R"({"cards":[)" + stamped(a) + R"(],"cards":[)" + stamped(b) + "]}", "[" + note("b") + "]"},
      {"cards given twice, the last no array", R"({"cards":[)" + stamped(a) + R"(],"cards":{}})", format},
      {"members given twice",
       R"({"cards":[{"id":"x","id":"c","projectId":"p1","text":"first","text":"second","color":"pink",)"
       R"("color":7,"updatedAt":"t"}]})",
       "[" + note("c", "second") + "]"},
      {"nested members are not the card's",
       R"({"meta":{"cards":[1]},"cards":[{"id":"d","projectId":"p1","extra":{"id":"x","text":"no","images":[{}]},)"
       R"("position":{"x":4,"z":{"x":9},"x":5},"updatedAt":"t","list":[{"color":"pink"}]}]})",
       "[" + note("d", "", "teal", 5) + "]"},
      {"the first picture no object",
       R"({"cards":[{"id":"e","projectId":"p1","images":["x",{"artifactId":"a1"}],"updatedAt":"t"}]})",
       "[" + note("e") + "]"},
      {"the first picture read, the later ones not",
       R"({"cards":[{"id":"e","projectId":"p1","images":[{"artifactId":" a1 ","x":{"artifactId":"a2"}},)"
       R"({"artifactId":"a3"}],"updatedAt":"t"}]})",
       "[" + note("e", "", "teal", 0, "\"a1\"") + "]"},
      {"an element no object", R"({"cards":[)" + stamped(a) + R"(,5]})", format},
      {"an element an array", R"({"cards":[[)" + stamped(a) + "]]}", format},
      {"a bare text", R"("cards")", format},
      {"blanks after the answer", "{\"cards\":[]} \r\n\t", "[]"},
      {"cut short", R"({"cards":[)" + stamped(a), ""},
      {"something after the answer", R"({"cards":[]} {})", ""},
      {"a broken literal", R"({"cards":[],"x":nul})", ""},
      {"a number past the double range", R"({"cards":[],"x":[1e400]})", ""},
      {"a broken character", "{\"cards\":[],\"x\":\"\xff\"}", ""},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend.route("GET", kCards, FakeResponse::text(200, row.answer, "application/json"));
    std::string want = row.want;
    // The expected cause is taken from parsing the same text as a whole document, so the list must
    // report a broken answer in exactly those words. The assertion guards the row itself: the text
    // really has to be invalid.
    if (want.empty()) {
      std::string cause;
      ASSERT_FALSE(json::try_parse(row.answer, &cause));
      want = "ERR:응답 파싱 실패: " + cause;
    }
    // "a1" is passed as known, so the row that yields this id needs no download route and keeps
    // `imageLoadFailed` false.
    EXPECT_EQ(call("workshare_notes_list", {{"projectId", "p1"}, {"knownImageArtifactIds", json::array{"a1"}}}), want);
  }
}

// The cards a reader keeps of an answer handed over in pieces of `piece`
// bytes, or "ERR:" and its cause.
std::string read_in_pieces(std::string_view answer, std::size_t piece, std::size_t cap = canvas::kNoteListMaxAnswer) {
  canvas::NoteListReader reader(cap);
  // Stops at the first refused piece, as a transfer would. The last piece may be shorter, and an
  // empty answer feeds nothing, which leaves the verdict to `finish`.
  for (std::size_t at = 0; at < answer.size(); at += piece)
    if (!reader.feed(answer.substr(at, piece))) return "ERR:" + reader.error();
  // Needed after the last piece: while pieces are still coming, a text that breaks off cannot be
  // told from one that goes on.
  if (!reader.finish()) return "ERR:" + reader.error();
  try {
    // Can still throw after a successful finish, so that error is folded into the same "ERR:"
    // form.
    auto cards = reader.take_cards();
    return json::write(json::value(json::array(cards.begin(), cards.end())));
  } catch (const Error& e) {
    return "ERR:" + std::string(e.what());
  }
}

TEST(NoteListReader, PiecesAnywhereReadAlike) {
  // Every boundary a transfer may cut at: inside keys, texts, escapes,
  // numbers and multi-byte characters.
  const std::string answer =
      R"({"skip":{"a":[1,2.5e3,"\u00e9"]},"cards":[{"id":"n\"1","projectId":"p1","text":"가나\n다","position":)"
      R"({"x":-12.75,"y":3e2},"widthPx":18446744073709551615,"heightPx":-9223372036854775808,"color":"teal",)"
      R"("images":[{"dataUrl":"data:image/png;base64,AAAA","artifactId":"a1"}],"author":"김","updatedAt":"t",)"
      R"("other":[{"id":"x"}]},7,null]} )";
  const std::string whole = read_in_pieces(answer, answer.size());
  // Shows what the reader keeps: the card's own known members, without `skip` and `other`. The
  // elements 7 and null both become null, so they still take up a place in the result. The two
  // sizes are the largest unsigned and smallest signed 64-bit numbers and come through digit for
  // digit, while 3e2 is written as 300.0.
  EXPECT_EQ(whole,
            R"([{"id":"n\"1","projectId":"p1","text":"가나\n다","position":{"x":-12.75,"y":300.0},)"
            R"("widthPx":18446744073709551615,"heightPx":-9223372036854775808,"color":"teal",)"
            R"("images":[{"dataUrl":"data:image/png;base64,AAAA","artifactId":"a1"}],"author":"김","updatedAt":"t"},)"
            R"(null,null])");
  // Pieces of one byte cut at every possible place; the other sizes move the cuts around.
  for (std::size_t piece : {1u, 2u, 3u, 7u}) EXPECT_EQ(read_in_pieces(answer, piece), whole) << piece;

  // The cap counts every byte, blanks after the answer included.
  EXPECT_EQ(read_in_pieces(R"({"cards":[]})", 4, 12), "[]");
  // The answer alone is exactly 12 bytes and passes; the single blank after it makes 13.
  EXPECT_EQ(read_in_pieces(R"({"cards":[]} )", 4, 12), "ERR:answer larger than 12 bytes");
}

TEST_F(SharedNotes, ListOfPicturesPastTheAnswerCapLoadsWhileOtherCommandsAnswer) {
  // Nine pictures of the largest size a note may carry: more than the
  // 64 MiB any other answer may have.
  std::string png = test::png_bytes(test::Raster::gradient(2, 2));
  // Pads after the end of the picture up to exactly the allowed size, so it is still accepted.
  png.resize(canvas::kNoteImageMaxBytes, 'p');
  const std::string url = "data:image/png;base64," + base64::encode(png);
  constexpr int kCardsSent = 9;
  std::vector<std::string> cards;
  for (int i = 0; i < kCardsSent; ++i) {
    auto c = card("n" + std::to_string(i));
    c["imageDataUrl"] = url;
    cards.push_back(json::write(c));
  }
  std::size_t total = 0;
  for (auto& c : cards) total += c.size();
  // Protects the point of the test: should the size limit for a note's picture shrink, nine cards
  // might no longer exceed 64 MiB and the rest would prove nothing.
  ASSERT_GT(total, std::size_t(64) << 20);

  // The answer stops halfway until the other command has been answered.
  std::promise<void> answered;
  // Shared because the stream callback keeps its own copy, while the promise stays with the test.
  std::shared_future<void> resume = answered.get_future().share();
  FakeResponse list;
  list.headers.emplace_back("Content-Type", "application/json");
  // Sends four whole cards, then waits before the fifth, checking every 5 ms. A failed send or
  // sleep ends the callback at once, so it does not wait on after the transfer has gone. `cards`
  // is captured by reference and must outlive the transfer.
  list.stream = [&cards, resume](test::StreamWriter& w) {
    std::string head = R"({"cards":[)";
    if (!w.send(head)) return;
    for (int i = 0; i < kCardsSent; ++i) {
      if (i == kCardsSent / 2)
        while (resume.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
          if (!w.sleep(std::chrono::milliseconds(5))) return;
      if (!w.send((i ? "," : "") + cards[i])) return;
    }
    w.send("]}");
  };
  backend.route("GET", kCards, list);
  backend.route("GET", "/send-mode/projects/p2/notify-cards",
                FakeResponse::json(200, json::object{{"cards", json::array{card("other")}}}));

  auto big = std::async(std::launch::async, [&] { return invoke("workshare_notes_list", {{"projectId", "p1"}}); });
  // Waits until the big list has reached the backend. Otherwise the second command could finish
  // before the first had started, and nothing would have overlapped.
  ASSERT_TRUE(backend.wait_for_request("GET", kCards));
  const std::string other = call("workshare_notes_list", {{"projectId", "p2"}});
  // The list must still be open after the other command has answered; only then is the second half
  // released.
  EXPECT_NE(big.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  answered.set_value();
  EXPECT_TRUE(other.starts_with(R"([{"id":"other")")) << other;

  Outcome got = big.get();
  ASSERT_TRUE(got.ok) << got.error;
  sources_for_refs(got.value);
  const json::array& notes = got.value.as_array();
  ASSERT_EQ(notes.size(), std::size_t(kCardsSent));
  for (int i = 0; i < kCardsSent; ++i) {
    EXPECT_EQ(notes[i].at("id"), json::value("n" + std::to_string(i)));
    // Uses a plain truth check so that a mismatch prints the note's number and not two data URLs
    // of several megabytes.
    EXPECT_TRUE(notes[i].at("imageDataUrl") == json::value(url)) << "note " << i;
  }
}

// A picture any member posts reaches the others' web views: past the pixel
// bound (a 48 KB PNG of 20000 x 20000, a lossless WebP of 16383 x 16383 in a
// few dozen bytes) a save refuses it, and a list keeps the note without it.
TEST_F(SharedNotes, PicturesPastThePixelBoundNeverReachThePage) {
  const std::string png_bomb = test::blank_png_bytes(20000, 20000);
  const std::string webp_bomb = test::blank_lossless_webp_bytes(16383, 16383);
  const std::string bomb_url = test::picture_data_url("image/png", png_bomb);
  const std::string webp_url = test::picture_data_url("image/webp", webp_bomb);
  const std::string fine_url = test::png_data_url(6, 4);
  const std::string too_large = "ERR:메모 이미지 해상도가 허용 범위를 넘습니다";

  // Saves: nothing is sent for a picture past the bound.
  const json::object create = {{"projectId", "p1"}, {"body", "b"}, {"x", 1}, {"y", 2}};
  for (const auto& url : {bomb_url, webp_url}) {
    // The first 20 characters already name the image type, which is enough to tell the two
    // pictures apart.
    SCOPED_TRACE(url.substr(0, 20));
    EXPECT_EQ(sent_body(with(create, {{"imageDataUrl", url}})), too_large);
  }
  // Counterpart with a small picture: shows that the refusals above come from the dimensions and
  // not from the way the URL is built.
  EXPECT_FALSE(sent_body(with(create, {{"imageDataUrl", fine_url}})).starts_with("ERR:"));

  // Lists: inline, as the first image's data URL, or downloaded by id.
  auto with_picture = [](std::string id, const char* key, json::value v) {
    auto c = card(std::move(id));
    c[key] = std::move(v);
    return c;
  };
  auto download = [](const std::string& bytes, const char* type) {
    FakeResponse r = FakeResponse::empty(200);
    r.body = bytes;
    r.headers.emplace_back("Content-Type", type);
    return r;
  };
  backend.route("GET", "/send-mode/notify-images/png-bomb/download", download(png_bomb, "image/png"));
  backend.route("GET", "/send-mode/notify-images/webp-bomb/download", download(webp_bomb, "image/webp"));
  backend.route("GET", "/send-mode/notify-images/fine/download",
                download(test::png_bytes(test::Raster::gradient(3, 3)), "image/png"));
  backend.route(
      "GET", kCards,
      FakeResponse::json(
          200, json::object{{"cards",
                             json::array{
                                 with_picture("inline-png", "imageDataUrl", json::value(bomb_url)),
                                 with_picture("inline-webp", "imageDataUrl", json::value(webp_url)),
                                 with_picture("first-image", "images",
                                              json::array{json::object{{"dataUrl", bomb_url}}}),
                                 with_picture("fetched-png", "images",
                                              json::array{json::object{{"artifactId", "png-bomb"}}}),
                                 with_picture("fetched-webp", "images",
                                              json::array{json::object{{"artifactId", "webp-bomb"}}}),
                                 with_picture("fine-inline", "imageDataUrl", json::value(fine_url)),
                                 with_picture("fine-fetched", "images",
                                              json::array{json::object{{"artifactId", "fine"}}}),
                             }}}));
  const auto listed = json::parse(call("workshare_notes_list", {{"projectId", "p1"}}));
  ASSERT_TRUE(listed.is_array()) << json::write(listed).substr(0, 200);
  // `picture` says whether the note shows one, `failed` whether it reports a failed load.
  struct Row {
    const char* id;
    bool picture;
    bool failed;
  };
  // Same order as the cards above, since rows and notes are matched by index. A refused inline
  // picture is simply left out with `failed` false, while a refused download counts as a failed
  // load. The two fine pictures, one by each way, show that neither way is blocked as such.
  const Row rows[] = {{"inline-png", false, false}, {"inline-webp", false, false},  {"first-image", false, false},
                      {"fetched-png", false, true}, {"fetched-webp", false, true}, {"fine-inline", true, false},
                      {"fine-fetched", true, false}};
  // An assertion and not an expectation, because the loop below reads the list by the table's
  // index.
  ASSERT_EQ(listed.as_array().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].id);
    const auto& note = listed.at(i);
    EXPECT_EQ(note.at("id"), json::value(rows[i].id));
    EXPECT_EQ(note.at("imageDataUrl").is_string(), rows[i].picture);
    EXPECT_EQ(note.at("imageLoadFailed"), json::value(rows[i].failed));
  }
}

// Nine notes whose pictures are each just under the save limit: every one
// shown stays drawable, the first as well as the last, while the core holds
// only small sources in memory.
TEST_F(SharedNotes, EveryPictureOfABoardStaysDrawableWhateverItsSize) {
  const std::string png = test::png_bytes(test::Raster::gradient(32, 24));
  json::array cards;
  for (int i = 0; i < 9; ++i) {
    auto c = card("n" + std::to_string(i));
    // The filler brings each picture close to 5800000 bytes, with 64 bytes kept back for what
    // wrapping the text adds. Each note gets its own letter, a to i, so no two pictures have equal
    // bytes and none can stand in for another.
    const std::string bytes = test::png_with_text(png, std::string(5'800'000 - png.size() - 64, static_cast<char>('a' + i)));
    ASSERT_LE(bytes.size(), canvas::kNoteImageMaxBytes);
    c["imageDataUrl"] = "data:image/png;base64," + base64::encode(bytes);
    cards.push_back(std::move(c));
  }
  backend.route("GET", kCards, FakeResponse::json(200, json::object{{"cards", std::move(cards)}}));
  // Invoked directly and not through `call`, which would swap the references for their sources;
  // the drawing command below needs the references themselves.
  auto listed = invoke("workshare_notes_list", {{"projectId", "p1"}});
  ASSERT_TRUE(listed.ok) << listed.error;
  const auto& notes = listed.value.as_array();
  ASSERT_EQ(notes.size(), 9u);
  for (const auto& note : notes) {
    SCOPED_TRACE(json::write(note.at("id")));
    // Drawn only after the whole list has been answered, starting with the first note, whose
    // picture would be the likeliest to have been pushed out by the later ones.
    auto still = invoke("picture_page", {{"ref", note.at("imageDataUrl")}, {"width", 32}, {"height", 24}});
    ASSERT_TRUE(still.ok) << still.error;
    EXPECT_TRUE(json::view(still.value.as_string()).starts_with("data:image/"));
  }
}

TEST_F(SharedNotes, DeleteLocalRowOrServerCopy) {
  // Two local rows: "n1" shares its id with the server's card, so deleting one copy could wrongly
  // take the other, and "n2" must survive throughout.
  sql("INSERT INTO workshare_notes (id, project_id, updated_at) VALUES ('n1', 'p1', 'x'), ('n2', 'p1', 'x')");
  auto ids = [&] {
    std::vector<std::string> out;
    auto read = [&out](Connection& conn) {
      auto st = conn.prepare("SELECT id FROM workshare_notes ORDER BY id");
      while (st.step()) out.push_back(st.text(0));
    };
    app.run(db->run(read));
    return out;
  };
  backend.route("DELETE", kCard, FakeResponse::empty(200));
  backend.clear_requests();

  // With a project: only the server copy goes; an empty 2xx is no failure.
  EXPECT_EQ(call("workshare_note_delete", {{"projectId", "p1"}, {"id", "n1"}}), "null");
  EXPECT_EQ(backend.count("DELETE", kCard), 1u);
  // The local row with the same id is still there: naming a project sends the delete to the server
  // only.
  EXPECT_EQ(ids(), (std::vector<std::string>{"n1", "n2"}));
  backend.route("DELETE", kCard, FakeResponse::text(404, " no such note\n"));
  EXPECT_EQ(call("workshare_note_delete", {{"projectId", "p1"}, {"id", "n1"}}),
            "ERR:공유 메모 삭제 실패 (HTTP 404) - no such note");
  EXPECT_EQ(call("workshare_note_delete", {{"projectId", "p/1"}, {"id", "n1"}}), "ERR:invalid project id");

  // Without one, signed out: the local row alone, nothing sent.
  ASSERT_TRUE(invoke("auth_logout").ok);
  // Cleared after signing out, so that a request sent by the logout cannot count against the check
  // at the end.
  backend.clear_requests();
  EXPECT_EQ(call("workshare_note_delete", {{"id", "n1"}}), "null");
  // Deleting an id that has no row is not a failure.
  EXPECT_EQ(call("workshare_note_delete", {{"id", "gone"}}), "null");
  // The id is checked on the local path too. The message speaks of a project id although the note
  // id is the malformed one.
  EXPECT_EQ(call("workshare_note_delete", {{"id", "n 2"}}), "ERR:invalid project id");
  EXPECT_EQ(ids(), (std::vector<std::string>{"n2"}));
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace vq
