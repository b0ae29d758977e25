/*
 * Tests the input rules for e-mail sign-in and sign-up as plain functions, then the commands that
 * apply them, against a fake back end and an in-memory credential store. A command cleans and
 * checks its arguments, posts them, and reads the user and tokens from the answer. Only when all
 * of that succeeds does the session change: the access token is replaced, the refresh token is
 * stored or removed according to the remember flag, and one state event goes out. The failure test
 * therefore starts from a live session and checks after each case that it is untouched.
 */
#include "auth/auth_fixture.hpp"
#include "auth/email_sign_in.hpp"

namespace vq {
namespace {

using test::FakeResponse;
using test::tokens_json;
using test::user_json;

// The optionals mean opposite things here: the address check returns the cleaned address and
// nothing on refusal, while the other checks return the refusal text and nothing on success. That
// is why those are negated below.
TEST(EmailRules, AddressNamePasswordToken) {
  struct Email {
    std::string in;
    std::optional<std::string> out;
  };
  // Outer blanks are trimmed and letters lowered, Ä included. There must be exactly one @ with
  // text on both sides and a dot somewhere after it, even at the very start or end of the domain.
  // The last two rows mark the length limit: 250 + 5 = 255 is refused, 249 + 5 = 254 passes.
  const std::vector<Email> emails = {
      {"  Kim.Chul@Example.COM \t", "kim.chul@example.com"},
      {"a@b.", "a@b."},
      {"a@.b", "a@.b"},
      {"ÄBC@Example.de", "äbc@example.de"},
      {"plain", std::nullopt},
      {"@example.com", std::nullopt},
      {"kim@", std::nullopt},
      {"kim@a@b.com", std::nullopt},
      {"kim@example", std::nullopt},
      {"kim lee@example.com", std::nullopt},
      {"kim\t@example.com", std::nullopt},
      {"kim\u00a0x@example.com", std::nullopt},
      {"k\x01@example.com", std::nullopt},
      {std::string(250, 'a') + "@b.co", std::nullopt},
      {std::string(249, 'a') + "@b.co", std::string(249, 'a') + "@b.co"},
  };
  for (auto& c : emails) EXPECT_EQ(auth::check_email_address(c.in), c.out) << c.in;

  // Names are measured in characters, not bytes: 한 takes three bytes in UTF-8, so the accepted
  // name of 100 characters is 300 bytes long.
  std::string hangul100, hangul101;
  for (int i = 0; i < 100; ++i) hangul100 += "한";
  hangul101 = hangul100 + "한";
  struct Check {
    std::string in;
    bool ok;
  };
  for (auto& c : std::vector<Check>{{"김", false}, {"\x01", false}, {"김철", true}, {hangul100, true}, {hangul101, false}})
    EXPECT_EQ(!auth::check_signup_name(c.in).has_value(), c.ok) << c.in;
  EXPECT_EQ(auth::check_signup_name("a\tb"), "이름에 사용할 수 없는 문자가 있습니다.");
  // Length is checked before the characters: this control character is also too short and gets the
  // length text, while the three-character name above gets as far as the character rule.
  EXPECT_EQ(auth::check_signup_name("\x01"), "이름은 2자 이상 100자 이하로 입력해 주세요.");

  // Signing in asks only for 1 to 100 characters. A single space passes, so the password is not
  // trimmed before the check.
  for (auto& c : std::vector<Check>{{"", false}, {" ", true}, {std::string(100, 'x'), true}, {std::string(101, 'x'), false}})
    EXPECT_EQ(!auth::check_login_password(c.in).has_value(), c.ok) << c.in.size();

  // A letter, a digit and a special character are all needed, and a space or a Hangul syllable
  // counts as special. The minimum of 8 is met in bytes: "abc1한a" has six characters but 5 + 3 = 8
  // bytes and passes, while "ab1한" has only 3 + 3 = 6.
  const std::vector<Check> passwords = {
      {"abcd1234", false}, {"abcd!@#$", false}, {"1234!@#$", false}, {"abc12!@#", true},
      {"ab1 cdef", true},  {"abc1한a", true},    {"ab1한", false},     {"a1!" + std::string(98, 'x'), false},
  };
  for (auto& c : passwords) EXPECT_EQ(!auth::check_signup_password(c.in).has_value(), c.ok) << c.in;

  // The accepted length runs from 20 to 4096. The rows ending in =, . and + are exactly 20 long,
  // so it is the character that gets them refused, not the length.
  const std::vector<Check> tokens = {
      {std::string(19, 'a'), false}, {std::string(20, 'a'), true},  {"abcdefghij-_ABCDE1234", true},
      {std::string(19, 'a') + "=", false}, {std::string(19, 'a') + ".", false}, {std::string(19, 'a') + "+", false},
      {std::string(4096, 'a'), true}, {std::string(4097, 'a'), false},
  };
  for (auto& c : tokens) EXPECT_EQ(!auth::check_verification_token(c.in).has_value(), c.ok) << c.in.size();
}

using EmailSignIn = test::AuthFixture;

TEST_F(EmailSignIn, LoginSavesSessionAndAnnouncesIt) {
  backend.route("POST", "/auth/login",
                FakeResponse::json(200, json::object{{"user", user_json()}, {"tokens", tokens_json("acc", "ref")}}));
  // The address goes out trimmed and lowered, but the blanks around the password are part of it
  // and reach the back end unchanged.
  auto r = invoke("auth_login", {{"email", "  KIM@Example.com "}, {"password", "  p w  "}});
  ASSERT_TRUE(r.ok) << r.error;
  const std::string state =
      R"({"loggedIn":true,"id":"u1","email":"kim@example.com","name":"김철수","role":"user","avatarUrl":null})";
  EXPECT_EQ(json::write(r.value), state);
  auto sent = backend.requests("POST", "/auth/login").at(0);
  EXPECT_EQ(sent.body, R"({"email":"kim@example.com","password":"  p w  "})");
  EXPECT_FALSE(sent.has_header("authorization"));
  // The event carries the same state as the command's answer, so a listener needs no second query.
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "auth:state-changed");
  EXPECT_EQ(json::write(events[0].payload), state);
  EXPECT_EQ(store->get(service()), "ref") << "remember defaults to true";
  EXPECT_EQ(token_or_error(), "acc");

  // Not remembered: any stored token goes.
  auto r2 = invoke("auth_login", {{"email", "kim@example.com"}, {"password", "pw"}, {"remember", false}});
  ASSERT_TRUE(r2.ok);
  EXPECT_FALSE(store->get(service()));
  // A null flag counts as a missing one and falls back to true, so the token removed just before
  // is stored again.
  auto r3 = invoke("auth_login", {{"email", "kim@example.com"}, {"password", "pw"}, {"remember", nullptr}});
  ASSERT_TRUE(r3.ok);
  EXPECT_EQ(store->get(service()), "ref");
}

TEST_F(EmailSignIn, FailuresLeaveTheSessionAlone) {
  // Remembered by default, so there is both an access token in use and a stored refresh token that
  // a failure could damage.
  sign_in("acc-old", "ref-old");
  // An empty route marks input that must be refused locally; the answer given with it is then
  // never served.
  struct Case {
    std::string command;
    json::object args;
    std::string route;
    FakeResponse answer;
    std::string expected;  // prefix when it ends with ": "
  };
  const json::object login{{"email", "kim@example.com"}, {"password", "pw"}};
  const json::object signup{{"name", " 김철수 "}, {"email", "kim@example.com"}, {"password", "abc12!@#"}};
  const json::object complete{{"verificationToken", std::string(20, 'a')}};
  // The first sign-up row breaks all three rules at once and expects the name's text, which fixes
  // the name as the first thing checked. A 200 without tokens, or with no body at all, counts as a
  // parse failure and not as a sign-in.
  const std::vector<Case> cases = {
      {"auth_login", {{"email", "bad"}, {"password", "pw"}}, "", FakeResponse::empty(200), "이메일 형식을 확인해 주세요."},
      {"auth_login", {{"email", "kim@example.com"}, {"password", ""}}, "", FakeResponse::empty(200), "비밀번호를 확인해 주세요."},
      {"auth_login", login, "/auth/login", FakeResponse::json(401, json::object{{"message", "no"}}), "로그인 실패 (HTTP 401)"},
      {"auth_login", login, "/auth/login", FakeResponse::json(200, json::object{{"user", user_json()}}), "응답 파싱 실패: "},
      {"auth_login", login, "/auth/login", FakeResponse::empty(200), "응답 파싱 실패: "},
      // Bodies that break off: a refused status is told by its number, a
      // success whose body cannot be read is the parse failure.
      {"auth_login", login, "/auth/login", FakeResponse::json(401, json::object{{"message", "no"}}).cut_after(3),
       "로그인 실패 (HTTP 401)"},
      {"auth_login", login, "/auth/login",
       FakeResponse::json(200, json::object{{"user", user_json()}, {"tokens", test::tokens_json("a", "r")}}).cut_after(9),
       "응답 파싱 실패: "},
      {"auth_signup_request", {{"name", "김"}, {"email", "bad"}, {"password", "x"}}, "", FakeResponse::empty(200),
       "이름은 2자 이상 100자 이하로 입력해 주세요."},
      {"auth_signup_request", {{"name", "김철수"}, {"email", "kim@example.com"}, {"password", "abcd1234"}}, "",
       FakeResponse::empty(200), "비밀번호는 8자 이상이며 영문, 숫자, 특수문자를 포함해야 합니다."},
      {"auth_signup_request", signup, "/auth/register/verification", FakeResponse::text(409, "exists"),
       "회원가입 인증 메일 발송 실패 (HTTP 409)"},
      {"auth_signup_request", signup, "/auth/register/verification", FakeResponse::text(409, "exists").cut_after(2),
       "회원가입 인증 메일 발송 실패 (HTTP 409)"},
      {"auth_signup_complete", {{"verificationToken", "short"}}, "", FakeResponse::empty(200), "인증 토큰 형식을 확인해 주세요."},
      {"auth_signup_complete", complete, "/auth/register/complete", FakeResponse::empty(410), "회원가입 완료 실패 (HTTP 410)"},
      {"auth_signup_complete", complete, "/auth/register/complete", FakeResponse::text(410, "expired").cut_after(1),
       "회원가입 완료 실패 (HTTP 410)"},
      {"auth_signup_complete", complete, "/auth/register/complete",
       FakeResponse::json(201, json::array{user_json(), test::tokens_json("a", "r")}).cut_after(9), "응답 파싱 실패: "},
  };
  for (auto& c : cases) {
    // Forgets the requests of earlier cases, so that the check for no requests speaks of this case
    // alone.
    backend.clear_requests();
    if (!c.route.empty()) backend.route("POST", c.route, c.answer);
    auto r = invoke(c.command, c.args);
    ASSERT_FALSE(r.ok) << c.command;
    // The parser's own detail follows this prefix, so only the start is compared.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(r.error.starts_with(c.expected)) << r.error;
    } else {
      EXPECT_EQ(r.error, c.expected);
    }
    if (c.route.empty()) {
      EXPECT_TRUE(backend.requests().empty()) << "refused before any request: " << c.expected;
    }
    EXPECT_EQ(token_or_error(), "acc-old");
    EXPECT_EQ(store->get(service()), "ref-old");
  }
  EXPECT_EQ(app.events().size(), 1u) << "only the first sign-in announced itself";
}

TEST_F(EmailSignIn, SignUpInTwoSteps) {
  // The answer's body is not read: one that breaks off is no failure.
  backend.route("POST", "/auth/register/verification", FakeResponse::text(202, "accepted").cut_after(3));
  auto cut = invoke("auth_signup_request", {{"name", "김철수"}, {"email", "kim@example.com"}, {"password", "abc12!@#"}});
  ASSERT_TRUE(cut.ok) << cut.error;
  // Drops the request just made, so that index 0 below is the second one.
  backend.clear_requests();

  backend.route("POST", "/auth/register/verification", FakeResponse::text(202, "not json"));
  auto r = invoke("auth_signup_request", {{"name", "  김철수 "}, {"email", " Kim@Example.com"}, {"password", "abc12!@#"}});
  ASSERT_TRUE(r.ok) << r.error;
  // The first step only asks for the mail: it answers null, and no session or event comes of it.
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(backend.requests().at(0).body, R"({"name":"김철수","email":"kim@example.com","password":"abc12!@#"})");
  EXPECT_TRUE(app.events().empty());

  // This answer is an array of user and tokens, unlike the object with named members that signing
  // in returns.
  backend.route("POST", "/auth/register/complete",
                FakeResponse::json(201, json::array{user_json("u9"), tokens_json("acc9", "ref9")}));
  // 21 characters, one above the minimum, using both of the permitted signs. The blanks added
  // around it below must be gone from the body that is sent.
  const std::string token = "abcdefghij_ABCDEFG-12";
  auto done = invoke("auth_signup_complete", {{"verificationToken", "  " + token + " "}, {"remember", false}});
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.value.at("id"), "u9");
  EXPECT_EQ(backend.requests("POST", "/auth/register/complete").at(0).body,
            R"({"verificationToken":")" + token + R"("})");
  EXPECT_FALSE(store->get(service()));
  // Completing the sign-up also signs the user in, and that is the only event of the two steps.
  ASSERT_EQ(app.events().size(), 1u);
}

}  // namespace
}  // namespace vq
