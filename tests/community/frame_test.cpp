/*
 * Sends the community request functions through an api client to a fake back end and compares the
 * outcome and the recorded requests with a table. The fixture folds a result or an exception into
 * one string, so the same rows serve the tests on sign-in, encoding, failure texts, lost
 * connections and a malformed base URL. Recorded requests pile up until cleared, and routing the
 * same method and path again replaces the earlier answer. The CommunityInput tests at the end need
 * no back end: they call the text, id, board, locale and media URL helpers directly.
 */
#include "community/frame.hpp"

#include "auth/auth_fixture.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

constexpr const char* kPath = "/community/x";
// Heads every HTTP status failure, as in "커뮤니티 테스트 실패 (HTTP 404) - gone"; parse and connection
// failures carry their own text without it.
constexpr const char* kAction = "커뮤니티 테스트";

// Required fails before sending when nobody is signed in. Optional sends the token if there is one
// and tries again without it after a 401 or 403. Never leaves the header out even when signed in.
enum class Token { Required, Optional, Never };

// One request function of the frame, called with a path and its action label.
struct FrameRow {
  // Only labels assertion messages; rows are picked by index or method, never by this name.
  std::string name;
  std::string method;
  Token token;
  bool empty_is_null;  // what an empty 2xx becomes
  std::function<awaitable<json::value>(api::ApiClient&, const AccountHandle&)> call;
};

// The order of the rows matters: the rejected-token test takes row 0 as its Required case and row
// 1 as its Optional one.
std::vector<FrameRow> frame_rows() {
  // "a b&c" holds two characters that need encoding, and "none" has an empty value, so the target
  // must come out as "?q=a+b%26c". The lambdas copy the pairs because the rows outlive this
  // function.
  const url::QueryPairs query = {{"q", "a b&c"}, {"none", ""}};
  return {
      {"get_json", "GET", Token::Required, false,
       [query](api::ApiClient& api, const AccountHandle& auth) {
         return community::community_get_json(api, auth, kPath, query, kAction);
       }},
      {"get_with_locale", "GET", Token::Optional, false,
       [query](api::ApiClient& api, const AccountHandle& auth) {
         return community::community_get_with_locale(api, auth, kPath, query, kAction);
       }},
      {"get_comments", "GET", Token::Never, false,
       [query](api::ApiClient& api, const AccountHandle&) {
         // Takes no account at all, so this function has no token it could send.
         return community::community_get_comments(api, kPath, query, kAction);
       }},
      {"post_json record", "POST", Token::Required, false,
       [](api::ApiClient& api, const AccountHandle& auth) {
         // The two POST rows differ in the last argument: with ParseFailure an empty 2xx is an
         // error, with Null it is a JSON null. The empty_is_null column must agree with it.
         return community::community_post_json(api, auth, kPath, json::object{{"locale", "ko"}}, 30s, kAction,
                                               api::EmptyAnswer::ParseFailure);
       }},
      {"post_json action", "POST", Token::Required, true,
       [](api::ApiClient& api, const AccountHandle& auth) {
         return community::community_post_json(api, auth, kPath, json::object{{"reason", "spam"}}, 30s, kAction,
                                               api::EmptyAnswer::Null);
       }},
      {"patch_json", "PATCH", Token::Required, true,
       [](api::ApiClient& api, const AccountHandle& auth) {
         return community::community_patch_json(api, auth, kPath, json::object{{"pinned", true}}, kAction);
       }},
      {"delete_request", "DELETE", Token::Required, true,
       [](api::ApiClient& api, const AccountHandle& auth) {
         return community::community_delete_request(api, auth, kPath, kAction);
       }},
  };
}

struct CommunityFrame : test::AuthFixture {
  // "OK:" + the JSON written, or "ERR:" + the failure text.
  std::string run(const FrameRow& row) { return run_on(*api, row); }
  // The call itself and the awaiting of its result both sit inside the try, so a failure from
  // either ends up as "ERR:" text. BadBaseUrl passes its own client here.
  std::string run_on(api::ApiClient& client, const FrameRow& row) {
    try {
      return "OK:" + json::write(app.run(row.call(client, account_now())));
    } catch (const std::exception& e) {
      return std::string("ERR:") + e.what();
    }
  }
  void answer(const FrameRow& row, FakeResponse r) { backend.route(row.method, kPath, std::move(r)); }
  // The detail brings its own " - ", because a blank error body leaves no dash behind:
  // failure("400") ends at the closing bracket.
  std::string failure(std::string_view status, std::string_view detail = "") {
    return std::string("ERR:") + kAction + " 실패 (HTTP " + std::string(status) + ")" + std::string(detail);
  }
};

// Without an account a Required row must fail with the sign-in text and leave the back end
// untouched, while the other rows go out once with no authorization header.
TEST_F(CommunityFrame, SignedOutTokenRules) {
  for (const auto& row : frame_rows()) {
    backend.clear_requests();
    answer(row, FakeResponse::json(200, json::object{{"ok", true}}));
    auto got = run(row);
    auto sent = backend.requests();
    if (row.token == Token::Required) {
      EXPECT_EQ(got, "ERR:로그인이 필요합니다") << row.name;
      EXPECT_TRUE(sent.empty()) << row.name;
      continue;
    }
    EXPECT_EQ(got, R"(OK:{"ok":true})") << row.name;
    // An ASSERT, because the next line indexes sent[0].
    ASSERT_EQ(sent.size(), 1u) << row.name;
    EXPECT_FALSE(sent[0].has_header("authorization")) << row.name;
  }
}

TEST_F(CommunityFrame, SignedInRequests) {
  sign_in();
  for (const auto& row : frame_rows()) {
    backend.clear_requests();
    // An array rather than an object, to show that the answer is handed back as it is, whatever
    // its JSON shape.
    answer(row, FakeResponse::json(200, json::array{1, "two"}));
    EXPECT_EQ(run(row), R"(OK:[1,"two"])") << row.name;
    auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u) << row.name;
    EXPECT_EQ(sent[0].method, row.method) << row.name;
    // A missing header reads as nullopt, so the Never row proves absence and not merely an empty
    // value.
    EXPECT_EQ(sent[0].header("authorization"),
              row.token == Token::Never ? std::nullopt : std::optional<std::string>("Bearer acc-1"))
        << row.name;
    if (row.method == "GET") {
      // An empty value leaves its pair out, key included.
      EXPECT_EQ(sent[0].target, std::string(kPath) + "?q=a+b%26c") << row.name;
      EXPECT_TRUE(sent[0].body.empty()) << row.name;
    } else {
      EXPECT_EQ(sent[0].target, kPath) << row.name;
    }
    if (row.method == "POST" || row.method == "PATCH") {
      EXPECT_EQ(sent[0].header("content-type"), "application/json") << row.name;
      EXPECT_TRUE(sent[0].json().is_object()) << row.name;
    }
    if (row.method == "DELETE") {
      EXPECT_TRUE(sent[0].body.empty()) << row.name;
    }
  }
}

TEST_F(CommunityFrame, RejectedTokenFallsBackOnlyForOptionalSignIn) {
  sign_in();
  struct Case {
    unsigned status;
    std::size_t requests;
    std::string result;
  };
  // Only 401 and 403 lead to a second, anonymous request; with 404 or 500 the first answer is
  // final and its body ends up in the failure text.
  const std::vector<Case> cases = {
      {401, 2, R"(OK:{"anonymous":true})"},
      {403, 2, R"(OK:{"anonymous":true})"},
      {404, 1, "ERR:커뮤니티 테스트 실패 (HTTP 404) - gone"},
      {500, 1, "ERR:커뮤니티 테스트 실패 (HTTP 500) - gone"},
  };
  auto row = frame_rows()[1];
  for (const auto& c : cases) {
    backend.clear_requests();
    // The handler answers by the presence of the token, so the first try and the retry get
    // different replies from one route. It holds c by reference and is good for this pass only; it
    // is replaced before the next request is sent.
    backend.route("GET", kPath, [&](const test::RecordedRequest& r) {
      return r.has_header("authorization") ? FakeResponse::text(c.status, "gone")
                                           : FakeResponse::json(200, json::object{{"anonymous", true}});
    });
    EXPECT_EQ(run(row), c.result) << c.status;
    auto sent = backend.requests();
    ASSERT_EQ(sent.size(), c.requests) << c.status;
    EXPECT_TRUE(sent[0].has_header("authorization"));
    if (c.requests == 2) {
      EXPECT_FALSE(sent[1].has_header("authorization"));
      // The retry drops the header but must keep the path and the encoded query.
      EXPECT_EQ(sent[1].target, sent[0].target);
    }
  }
  // The anonymous retry's own failure is the result.
  backend.clear_requests();
  backend.route("GET", kPath, [](const test::RecordedRequest& r) {
    return r.has_header("authorization") ? FakeResponse::text(401, "no") : FakeResponse::text(503, "down");
  });
  EXPECT_EQ(run(row), "ERR:커뮤니티 테스트 실패 (HTTP 503) - down");
  EXPECT_EQ(backend.requests().size(), 2u);
  // A required token is never dropped: 401 is the failure.
  backend.clear_requests();
  auto required = frame_rows()[0];
  answer(required, FakeResponse::text(401, "expired"));
  EXPECT_EQ(run(required), "ERR:커뮤니티 테스트 실패 (HTTP 401) - expired");
  EXPECT_EQ(backend.requests().size(), 1u);
}

// Runs each reply through every row, so the way an answer is read stays the same for all request
// functions, apart from what an empty 2xx means.
TEST_F(CommunityFrame, FailureTexts) {
  sign_in();
  std::string long_body;
  // One-byte and three-byte characters alternate, which tells a limit in characters from one in
  // bytes: 300 characters are 600 bytes here, while 300 bytes would end after 150 characters.
  for (int i = 0; i < 1000; ++i) long_body += (i % 2) ? "가" : "a";
  std::string first300;
  for (int i = 0; i < 300; ++i) first300 += (i % 2) ? "가" : "a";
  struct Case {
    std::string label;
    FakeResponse reply;
    std::string record_result;  // GETs and the POST that wants its record
    // Left empty when the outcome is the same for every row; the loop then uses record_result.
    std::string null_result;    // PATCH, DELETE and the action POST
  };
  // A body of white space adds no detail, but a lone U+0001 is not blank: the dash stays and the
  // character itself is dropped. Line ends inside a body vanish without leaving a space. On a 2xx,
  // a blank body counts as empty just as a 204 does, whereas "<html>" fails to parse for every
  // row.
  const std::vector<Case> cases = {
      {"1000 characters", FakeResponse::text(409, long_body), failure("409", " - " + first300), ""},
      {"blank body", FakeResponse::text(400, " \r\n\t \n"), failure("400"), ""},
      {"only U+0001", FakeResponse::text(400, "\x01"), failure("400", " - "), ""},
      {"line ends inside", FakeResponse::text(404, "{\"message\":\n\"no\"}\r\n"), failure("404", R"( - {"message":"no"})"),
       ""},
      {"empty 204", FakeResponse::empty(204), "ERR:응답 파싱 실패: ", "OK:null"},
      {"blank 200", FakeResponse::text(200, " \n"), "ERR:응답 파싱 실패: ", "OK:null"},
      {"not JSON", FakeResponse::text(200, "<html>"), "ERR:응답 파싱 실패: ", "ERR:응답 파싱 실패: "},
      {"a JSON string", FakeResponse::text(200, "\"done\""), R"(OK:"done")", R"(OK:"done")"},
  };
  for (const auto& c : cases) {
    for (const auto& row : frame_rows()) {
      answer(row, c.reply);
      auto got = run(row);
      const auto& want = row.empty_is_null && !c.null_result.empty() ? c.null_result : c.record_result;
      // An expectation ending in ": " is only a prefix: some parser text must follow, whose
      // wording is left open.
      if (want.ends_with(": "))
        EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << c.label << " " << row.name << ": " << got;
      else
        EXPECT_EQ(got, want) << c.label << " " << row.name;
    }
  }
}

TEST_F(CommunityFrame, SendFailuresAndTimeOut) {
  sign_in();
  for (const auto& row : frame_rows()) {
    FakeResponse drop;
    // A dropped connection gives no HTTP status, so the text is the connection failure and not the
    // one built from the action label.
    drop.drop = true;
    answer(row, drop);
    auto got = run(row);
    // The prefix is 29 bytes long, so a size above 30 asks for at least two bytes of detail after
    // it.
    EXPECT_TRUE(got.starts_with("ERR:백엔드 연결 실패: ") && got.size() > 30) << row.name << ": " << got;
  }
  // The caller's time-out bounds the POST.
  FakeResponse slow = FakeResponse::json(200, json::object{});
  // The answer comes after 120 s and the call below allows 300 ms; it is made directly because the
  // table's POST rows have 30 s built in.
  slow.delay = 120s;
  backend.route("POST", kPath, slow);
  auto started = std::chrono::steady_clock::now();
  try {
    app.run(community::community_post_json(*api, account_now(), kPath, json::object{}, 300ms, kAction, api::EmptyAnswer::Null));
    ADD_FAILURE() << "no time-out";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("백엔드 연결 실패: ")) << e.what();
  }
  // The wide margin lets a slow machine pass while still telling the time-out from a wait for the
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // never the answer's 120 s
}

TEST_F(CommunityFrame, BadBaseUrl) {
  // The space makes the host invalid. Building the client does not fail; the error appears only
  // when a request function uses the base URL.
  auto broken = api::make_api_client("http://exa mple");
  for (const auto& row : frame_rows()) {
    // Signed out: the reading functions build the URL first; the writes take
    // the token first.
    auto want = row.method != "GET" ? "ERR:로그인이 필요합니다" : "ERR:백엔드 URL 설정이 올바르지 않습니다";
    EXPECT_EQ(run_on(*broken, row), want) << row.name;
  }
  sign_in();
  for (const auto& row : frame_rows())
    EXPECT_EQ(run_on(*broken, row), "ERR:백엔드 URL 설정이 올바르지 않습니다") << row.name;
  EXPECT_TRUE(backend.requests("GET", kPath).empty());
  EXPECT_EQ(community::build_community_url(*api, "/community/posts/a1"), backend.base_url() + "/community/posts/a1");
}

// An id is trimmed, the ideographic space U+3000 included, and may then hold 1 to 80 ASCII
// letters, digits, "-" or "_". An empty out means refusal: a returned string would not equal the
// empty optional.
TEST(CommunityInput, Ids) {
  const std::string dashes(80, '-');
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {" abc-1_Z ", "abc-1_Z"}, {dashes, dashes},     {"\u3000id\u3000", "id"}, {"", std::nullopt},
      {"   ", std::nullopt},    {std::string(81, 'a'), std::nullopt},          {"a.b", std::nullopt},
      {"a/b", std::nullopt},    {"게시글", std::nullopt}, {"a b", std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(community::validate_community_id(c.in, "게시글 ID"), c.out) << c.in;
    } catch (const Error& e) {
      EXPECT_FALSE(c.out) << c.in;
      // The label passed as second argument begins the message, so one check serves different ids.
      EXPECT_STREQ(e.what(), "게시글 ID 형식이 올바르지 않습니다");
    }
  }
}

TEST(CommunityInput, TextCleanUp) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The rows pin the order of the steps. Line ends are folded to \n before counting, so
  // "a\r\n\r\nb" fits a limit of 4. The cut comes before the trim: "   abc" cut to 3 is three
  // spaces, which trim to nothing. The limit counts characters, and a tab is dropped like other
  // control characters.
  const std::vector<Case> cases = {
      {"  a\r\nb\rc\td ", 10, "a\nb\ncd"},
      {"   abc", 3, ""},
      {"\x01\x7f\xc2\x85\xc2\x9fx", 5, "x"},  // C0, DEL and C1 dropped without counting
      {"가나다라마", 3, "가나다"},
      {"a\r\n\r\nb", 4, "a\n\nb"},
      {"\n\n x \n", 100, "x"},
      {"\u3000제목\u3000", 10, "제목"},
  };
  for (const auto& c : cases) EXPECT_EQ(community::sanitize_community_text(c.in, c.max), c.out) << c.in;
}

TEST(CommunityInput, BoardsAndLocales) {
  // Board ids are trimmed and lower-cased before the lookup. The Korean name "자유" is refused here,
  // although normalize_cad_category maps it to "free".
  const std::vector<std::pair<std::string, std::optional<std::string>>> boards = {
      {" AutoCAD ", "autocad"}, {"Revit", "revit"}, {"free", "free"}, {"JOBS", "jobs"}, {"SketchUp", "sketchup"},
      {"자유", std::nullopt},   {"  ", std::nullopt}, {"all", std::nullopt},      {"rhino7", std::nullopt},
  };
  for (const auto& [in, out] : boards) {
    try {
      EXPECT_EQ(community::normalize_board_id(in), out) << in;
    } catch (const Error& e) {
      EXPECT_FALSE(out) << in;
      EXPECT_STREQ(e.what(), "지원하지 않는 게시판입니다");
    }
  }
  struct Locale {
    std::optional<std::string> in;
    std::string optional_result;     // parse_optional_locale: "-" for none
    std::string translation_result;  // normalize_translation_locale
  };
  // Locales are trimmed but keep their case, so "EN" is refused, and the message quotes the
  // trimmed text. A blank one means no locale to the optional parser but an error with an empty
  // tail to the translation one.
  const std::vector<Locale> locales = {
      {" en ", "en", "en"},
      {"zh", "zh", "zh"},
      {"EN", "지원하지 않는 언어: EN", "지원하지 않는 언어: EN"},
      {"en-US", "지원하지 않는 언어: en-US", "지원하지 않는 언어: en-US"},
      {" ja ", "지원하지 않는 언어: ja", "지원하지 않는 언어: ja"},
      {"  ", "-", "지원하지 않는 언어: "},
      {"", "-", "지원하지 않는 언어: "},
      {std::nullopt, "-", ""},
  };
  auto text_of = [](auto f) -> std::string {
    try {
      return f();
    } catch (const Error& e) {
      return e.what();
    }
  };
  for (const auto& c : locales) {
    EXPECT_EQ(text_of([&] { return community::parse_optional_locale(c.in).value_or("-"); }), c.optional_result)
        << c.in.value_or("(absent)");
    // The translation function takes a plain string, so the absent row has nothing to pass and its
    // last column is not compared.
    if (c.in) {
      EXPECT_EQ(text_of([&] { return community::normalize_translation_locale(*c.in); }), c.translation_result);
    }
  }
}

TEST(CommunityInput, MediaUrls) {
  const std::string base = "https://api.example.com";
  // Only a text starting with exactly one slash gets the base in front. "//cdn..." names its own
  // host and stays, and " /a" stays too because nothing is trimmed.
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"/uploads/a.png", base + "/uploads/a.png"},
      {"/", base + "/"},
      {"//cdn.example.com/a.png", "//cdn.example.com/a.png"},
      {"uploads/a.png", "uploads/a.png"},
      {"https://cdn.example.com/a.png", "https://cdn.example.com/a.png"},
      {"", ""},
      {" /a", " /a"},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(community::resolve_backend_relative_url(in, base), out) << in;

  // Of these members only the URL ones are rewritten: "other" and "label" hold "/keep" to show
  // that a leading slash alone changes nothing. A bare string in the list and a url that is a
  // number are left as they are.
  auto post = json::parse(R"({"imageUrl":"/i.png","fileUrl":"//x/f","linkUrl":"https://l","other":"/keep",
    "attachments":[{"url":"/a1","label":"/keep"},"/plain",{"url":7},{"name":"x"}]})");
  community::resolve_post_media_urls(post, base);
  EXPECT_EQ(json::write(post),
            R"({"imageUrl":"https://api.example.com/i.png","fileUrl":"//x/f","linkUrl":"https://l","other":"/keep",)"
            R"("attachments":[{"url":"https://api.example.com/a1","label":"/keep"},"/plain",{"url":7},{"name":"x"}]})");
  // Posts of an unexpected shape must pass through unchanged and without an exception.
  for (const char* text : {R"({"imageUrl":3,"attachments":"/a"})", R"(["/a"])", R"("/a")", "null"}) {
    auto v = json::parse(text);
    community::resolve_post_media_urls(v, base);
    EXPECT_EQ(v, json::parse(text)) << text;
  }
}

}  // namespace
}  // namespace vq
