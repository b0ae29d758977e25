// The account name and picture changes: the checks, the requests, and what
// the sign-in session and its event show afterwards.
#include <future>

#include "app/pictures.hpp"
#include "account/profile.hpp"
#include "auth/auth_fixture.hpp"
#include "support/image_fixtures.hpp"
#include "util/crypto.hpp"
#include "util/image.hpp"
#include "support/repeat_text.hpp"

namespace vq {
namespace {

using test::FakeResponse;

using test::repeat;

// Changes the account's name and picture through their commands against a fake back end, then
// looks at the request, the session's user and the announced events. A rename is checked, sent as
// a PATCH, and on success written to the session and announced once. A picture is decoded, fitted
// and sent as a JPEG data URL, and leaves session and events alone. Two tests interleave a rename
// with another sign-in or another session write. The event list keeps growing from sign-in on, so
// tests compare it with a count taken earlier.
struct Profile : test::AuthFixture {
  std::vector<json::value> states() {
    std::vector<json::value> out;
    for (const auto& e : app.events())
      if (e.event == "auth:state-changed") out.push_back(e.payload);
    return out;
  }
};

TEST_F(Profile, NameRules) {
  const std::string length = "닉네임은 2자 이상 100자 이하로 입력해 주세요.";
  const std::string character = "닉네임에 사용할 수 없는 문자가 있습니다.";
  struct Case {
    std::string name;
    std::string sent;  // the name sent, or "ERR:" + the refusal
  };
  // The length is counted in characters after trimming: " 김 " is one and too short, "김🙂" is two
  // and passes, 100 Hangul syllables pass. Control characters are refused inside the name, while a
  // tab or newline at its ends is trimmed away first. The literal with \x85 is split because the
  // following b would be read as another hex digit.
  const std::vector<Case> cases = {
      {"  김철  ", "김철"},
      {" 김 ", "ERR:" + length},
      {repeat("a", 101), "ERR:" + length},
      {repeat("가", 100), repeat("가", 100)},
      {"     ", "ERR:" + length},
      {"김\t철", "ERR:" + character},
      {"김\n철", "ERR:" + character},
      {"\t김철\n", "김철"},
      {"김🙂", "김🙂"},
      {"a\xc2\x85" "b", "ERR:" + character},
  };
  // Signed out: a valid name gets the sign-in text, an invalid one its own.
  for (const auto& c : cases) {
    auto r = invoke("account_name_update", {{"name", c.name}});
    // substr(4) takes off the marker "ERR:".
    EXPECT_EQ(r.error, c.sent.starts_with("ERR:") ? c.sent.substr(4) : "로그인이 필요합니다") << c.name;
  }
  EXPECT_TRUE(backend.requests().empty());
  // The same table runs a second time with a session, so the accepted names now reach the back
  // end.
  sign_in();
  backend.route("PATCH", "/users/me", FakeResponse::json(200, json::object{{"ok", true}}));
  for (const auto& c : cases) {
    backend.clear_requests();
    auto r = invoke("account_name_update", {{"name", c.name}});
    if (c.sent.starts_with("ERR:")) {
      EXPECT_EQ(r.error, c.sent.substr(4)) << c.name;
      EXPECT_TRUE(backend.requests().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The name is the one member sent, and it is sent trimmed.
    EXPECT_EQ(sent[0].body, json::write(json::object{{"name", c.sent}}));
  }
}

TEST_F(Profile, RenameUpdatesTheSessionAndAnnouncesIt) {
  sign_in();
  // Signing in may announce states itself, so the checks below count from here.
  auto signed_in = states().size();
  backend.route("PATCH", "/users/me", FakeResponse::text(409, "taken"));
  // The answer's body, "taken", is not passed on to the user; the status is.
  EXPECT_EQ(invoke("account_name_update", {{"name", "새이름"}}).error, "닉네임 저장 실패 (HTTP 409)");
  EXPECT_EQ(states().size(), signed_in);
  backend.route("PATCH", "/users/me", FakeResponse::empty(204));
  auto r = invoke("account_name_update", {{"name", "  새이름 "}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  auto s = states();
  ASSERT_EQ(s.size(), signed_in + 1);
  // The whole payload is compared: the members other than the name must come through the rename
  // unchanged.
  EXPECT_EQ(json::write(s.back()),
            R"({"loggedIn":true,"id":"u1","email":"kim@example.com","name":"새이름","role":"user","avatarUrl":null})");
  EXPECT_EQ(app.run(auth->session_user())->name, "새이름");
}

TEST_F(Profile, RenameHeldAcrossAnotherSignInStaysWithItsUser) {
  sign_in();
  std::promise<void> release;
  // Shared, because the route's handler captures it by value and a plain future cannot be copied.
  auto released = release.get_future().share();
  backend.route("PATCH", "/users/me", [released](const test::RecordedRequest&) {
    released.wait();
    return FakeResponse::json(200, json::object{{"ok", true}});
  });
  // The call blocks until its answer comes, so it needs a thread of its own while this one changes
  // the account.
  auto pending = std::async(std::launch::async, [&] { return invoke("account_name_update", {{"name", "옛사용자"}}); });
  // The rename must have left with the first user's token before the logout; otherwise it could
  // stop at the missing session and never reach the case under test.
  ASSERT_TRUE(backend.wait_for_request("PATCH", "/users/me"));
  ASSERT_TRUE(invoke("auth_logout").ok);
  backend.route("POST", "/auth/login",
                FakeResponse::json(200, json::object{{"user", test::user_json("u2", "lee@example.com")},
                                                     {"tokens", test::tokens_json("acc-2", "ref-2")}}));
  ASSERT_TRUE(invoke("auth_login", {{"email", "lee@example.com"}, {"password", "pw"}, {"remember", false}}).ok);
  // Has to come before pending.get(), which would otherwise wait for an answer that is still held.
  release.set_value();
  // The rename was the account before's: its answer is not the next one's.
  EXPECT_EQ(pending.get().error, auth::kAccountChanged);
  // The second user's own name, so "옛사용자" was not written into the new session.
  EXPECT_EQ(app.run(auth->session_user())->name, "김철수");
  auto s = states();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back().as_object().at("name"), "김철수");
  EXPECT_EQ(s.back().as_object().at("id"), "u2");
}

TEST_F(Profile, RenameKeepsASessionWriteThatCameMeanwhile) {
  // One thread, so the order is the one the locks give: the session write
  // (a user fetched again, say with a new role and picture) asks for the
  // session while the rename holds it, and the rename must not then put back
  // the user it had read.
  asio::io_context io;
  // A service of its own on a context that runs only when the test says so; the fixture's service
  // could not give this fixed order.
  auto local = std::make_shared<auth::AuthService>(io.get_executor(), api, "com.velqor.studio", store);
  auto run = [&io](auto task) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    // A context that has run out of work stays stopped, and run() would return at once without the
    // restart.
    io.restart();
    io.run();
    return done.get();
  };
  auth::UserDto user{"u1", "kim@example.com", "김철수", std::string("user"), std::nullopt};
  ASSERT_FALSE(run(local->save_auth_session({"acc-1", "ref-1", 3600}, user, false)));
  // Read after the save and given to both tasks, so neither is turned away as belonging to an
  // earlier session.
  const auto generation = run(local->generation());

  // Carries the same name as the rename, so the name holds in either order; the role and picture
  // are what a lost write would show.
  auth::UserDto fetched{"u1", "kim@example.com", "새이름", std::string("admin"), std::string("https://cdn/p.png")};
  // Spawning only queues the task. It is queued before the write, so it starts first once io.run()
  // is called.
  auto rename = asio::co_spawn(io, account::update_session_user_name(*local, *app.app(), "새이름", generation),
                               asio::use_future);
  auto write = asio::co_spawn(io, local->set_user_if_generation(fetched, generation), asio::use_future);
  io.restart();
  io.run();
  // get() rethrows what the task threw, so a failed rename ends the test here.
  rename.get();
  ASSERT_TRUE(write.get());
  auto held = run(local->session_user());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->name, "새이름");
  EXPECT_EQ(held->role, "admin");
  EXPECT_EQ(held->avatar_url, "https://cdn/p.png");
}

// The subtype is just a label and is not compared with the bytes, which lets tests send a picture
// under the wrong type.
std::string data_url(std::string_view bytes, std::string_view subtype = "png") {
  return "data:image/" + std::string(subtype) + ";base64," + base64::encode(bytes);
}

TEST_F(Profile, AvatarChecks) {
  // A picture that decodes, so the rows built from its base64 fail for the form of their URL or
  // encoding.
  const std::string png = test::png_bytes(test::Raster::gradient(4, 4));
  const std::string b64 = base64::encode(png);
  struct Case {
    json::value picture;
    std::string error;  // a prefix when it ends with ": "
  };
  // The prefix is matched with its case. An empty payload is answered with the size text, not as a
  // broken image. The base64 must be strict: a line break inside it or missing padding, as in
  // QUJDRA, is a decode failure. One byte over the limit is refused for size.
  const std::vector<Case> cases = {
      {json::value("DATA:image/png;base64," + b64), "이미지 data URL이 아닙니다"},
      {json::value(""), "이미지 data URL이 아닙니다"},
      {json::value("data:image/"), "base64 이미지 data URL이 아닙니다"},
      {json::value("data:image/png," + b64), "base64 이미지 data URL이 아닙니다"},
      {json::value("data:image/png;base64,"), "이미지 크기는 15MB 이하여야 합니다"},
      {json::value("data:image/png;base64," + b64.substr(0, 20) + "\n" + b64.substr(20)), "이미지 디코드 실패: "},
      {json::value("data:image/png;base64,QUJD" "RA"), "이미지 디코드 실패: "},
      {json::value(data_url("hello, this is text", "png")),
       "이미지를 읽을 수 없습니다 — PNG/JPEG 파일을 사용해 주세요"},
      {json::value(data_url(std::string(account::kMaxAvatarBytes + 1, 'x'))), "이미지 크기는 15MB 이하여야 합니다"},
      // Exactly the limit passes the size check and fails as no image.
      {json::value(data_url(std::string(account::kMaxAvatarBytes, 'x'))),
       "이미지를 읽을 수 없습니다 — PNG/JPEG 파일을 사용해 주세요"},
  };
  sign_in();
  for (const auto& c : cases) {
    auto got = invoke("account_avatar_update", {{"imageDataUrl", c.picture}}).error;
    if (c.error.ends_with(": ")) EXPECT_TRUE(got.starts_with(c.error)) << got;
    else EXPECT_EQ(got, c.error);
  }
  // Asks for the PATCH alone, so other recorded requests would not matter.
  EXPECT_TRUE(backend.requests("PATCH", "/users/me").empty());
}

TEST_F(Profile, AvatarIsFittedAndSent) {
  sign_in();
  auto signed_in = states().size();
  backend.route("PATCH", "/users/me", FakeResponse::json(200, json::object{{"avatarUrl", "/a.jpg"}}));
  struct Case {
    std::uint32_t w, h, sent_w, sent_h;
  };
  // The longer side is brought down to 256 and the other follows: 300x100 gives 100 * 256 / 300 =
  // 85. A side never drops to zero: 10 * 256 / 10000 is below one and becomes 1. Smaller pictures
  // are not enlarged, and 256x256 keeps its size.
  for (auto c : std::vector<Case>{{300, 100, 256, 85}, {10000, 10, 256, 1}, {100, 50, 100, 50}, {256, 256, 256, 256}}) {
    backend.clear_requests();
    // A PNG sent under the subtype jpeg: the content decides.
    auto r = invoke("account_avatar_update",
                    {{"imageDataUrl", data_url(test::png_bytes(test::Raster::gradient(c.w, c.h)), "jpeg")}});
    ASSERT_TRUE(r.ok) << r.error;
    auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u);
    auto url = std::string(sent[0].json().as_object().at("avatarUrl").as_string());
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_TRUE(url.starts_with(prefix));
    auto jpeg = base64::decode(url.substr(prefix.size()));
    ASSERT_TRUE(jpeg);
    // Measures the picture really sent, by decoding it again, instead of relying on the reply.
    auto img = image::decode(*jpeg);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, c.sent_w) << c.w << "x" << c.h;
    EXPECT_EQ(img->height, c.sent_h) << c.w << "x" << c.h;
  }
  // Absent or null removes the picture; the session is not touched and no event goes out.
  for (auto args : {json::object{}, json::object{{"imageDataUrl", nullptr}}}) {
    backend.clear_requests();
    backend.route("PATCH", "/users/me", FakeResponse::empty(204));
    auto r = invoke("account_avatar_update", args);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(backend.requests().size(), 1u);
    // Removal is an explicit null; leaving the member out would not tell the back end to clear
    // anything.
    EXPECT_EQ(backend.requests()[0].body, R"({"avatarUrl":null})");
  }
  backend.route("PATCH", "/users/me", FakeResponse::text(500, "x"));
  // Called without arguments, so this is a removal that fails.
  EXPECT_EQ(invoke("account_avatar_update").error, "프로필 저장 실패 (HTTP 500)");
  // The answers above named "/a.jpg", but the session's picture is still unset.
  EXPECT_EQ(app.run(auth->session_user())->avatar_url, std::nullopt);
  EXPECT_EQ(states().size(), signed_in);
}

// A phone's photo (12 megapixels, progressive at full chroma resolution,
// held upright: Exif orientation 6) is sent as an upright avatar; a picture
// refused for its size says so, not that it is no PNG or JPEG.
TEST_F(Profile, AvatarOfAPhotoStandsUprightAndARefusalSaysItsCause) {
  sign_in();
  backend.route("PATCH", "/users/me", FakeResponse::json(200, json::object{{"avatarUrl", "/a.jpg"}}));
  // Orientation 6 means the stored rows must be turned by a quarter, so 4000x3000 is seen as
  // 3000x4000.
  const std::string photo = test::with_exif(test::progressive_jpeg_bytes(4000, 3000), test::exif_tiff(6));
  auto r = invoke("account_avatar_update", {{"imageDataUrl", data_url(photo, "jpeg")}});
  ASSERT_TRUE(r.ok) << r.error;
  auto sent = backend.requests("PATCH", "/users/me");
  ASSERT_EQ(sent.size(), 1u);
  auto url = std::string(sent[0].json().as_object().at("avatarUrl").as_string());
  auto jpeg = base64::decode(url.substr(url.find(',') + 1));
  ASSERT_TRUE(jpeg);
  auto img = image::decode(*jpeg);
  ASSERT_TRUE(img);
  // Turned first and then fitted: 3000 * 256 / 4000 = 192 wide and 256 high. Without the turn it
  // would be 256x192.
  EXPECT_EQ(img->width, 192u);
  EXPECT_EQ(img->height, 256u);

  // The dimensions come from the header: the first holds a 64x64 picture that declares 8192x8192,
  // the second is a header without picture data. Both are labelled png, so the refusal does not
  // depend on the subtype.
  const std::pair<std::string, std::string_view> refused[] = {
      {test::jpeg_declaring(test::progressive_jpeg_bytes(64, 64), 8192, 8192), image::kPictureShapeRefused},
      {test::png_header_only(20000, 20000, 1), image::kPictureTooLarge},
  };
  for (const auto& [bytes, says] : refused) EXPECT_EQ(invoke("account_avatar_update", {{"imageDataUrl", data_url(bytes, "png")}}).error, says);
  // The one request is the photo's; the refused pictures sent nothing.
  EXPECT_EQ(backend.requests("PATCH", "/users/me").size(), 1u);
}

// The back end's record of the user: whoever wrote its picture, the page
// draws it only by the one picture rule; the record stays.
TEST_F(Profile, ThePictureOfARecordPassesTheOnePictureRule) {
  sign_in();
  const std::string fine = test::png_data_url(4, 4);
  // A blank picture of 400 million pixels: short as a file, huge once decoded.
  const std::string bomb = test::picture_data_url("image/png", test::blank_png_bytes(20000, 20000));
  struct Case {
    json::value avatar;
    bool kept;
  };
  // A refused picture is no error: the call succeeds and the member reads null. A byte order mark
  // before a good data URL, a relative path and a number are all refused. Null counts as kept
  // because the record comes back unchanged.
  const std::vector<Case> cases = {
      {json::value(bomb), false},
      {json::value("\xEF\xBB\xBF" + fine), false},
      {json::value("/a.jpg"), false},
      {json::value(7), false},
      {json::value(fine), true},
      {json::value("https://lh3.googleusercontent.com/a/p.png"), true},
      {json::value(nullptr), true},
  };
  for (const auto& c : cases) {
    // Cut short because the data URLs in the table can be very long.
    SCOPED_TRACE(json::write(c.avatar).substr(0, 40));
    const json::object record{{"id", "u1"}, {"name", "김철"}, {"avatarUrl", c.avatar}};
    // A kept picture reaches the page as the core's reference of its source.
    json::object want = record;
    if (!c.kept) want["avatarUrl"] = nullptr;
    else if (c.avatar.is_string())
      want["avatarUrl"] = pictures::reference_of(json::view(c.avatar.as_string()));
    // Both commands get the same record, so reading the profile and reading the reply to a change
    // are held to the same rule.
    backend.route("GET", "/users/me", FakeResponse::json(200, record));
    backend.route("PATCH", "/users/me", FakeResponse::json(200, record));
    auto read = invoke("account_profile");
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_TRUE(read.value == json::value(want)) << json::write(read.value).substr(0, 300);
    // Sent without a picture, yet the result follows the record in the reply, not what was asked
    // for.
    auto saved = invoke("account_avatar_update");
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_TRUE(saved.value == json::value(want)) << json::write(saved.value).substr(0, 300);
  }
}

}  // namespace
}  // namespace vq
