/*
 * Pins down how the authentication service keeps, refreshes, restores and drops a session, mostly
 * with a fake back end and an in-memory credential store. The first tests check the name of the
 * credential entry and the reading of users and tokens. The rest sign in through the fixture and
 * then change a route, the clock or the store to see what a refresh, a sign-out or a restart makes
 * of the session. Tokens signed in with a lifetime of 60 seconds are stale at once, which is how
 * many tests force a refresh on the next call.
 */
#include <future>

#include "auth/auth_fixture.hpp"
#include "auth/dto.hpp"
#include "util/log.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::tokens_json;
using test::user_json;

TEST(CredentialServiceName, Rule) {
  const std::string def(api::kDefaultApiUrl);
  std::string upper = def;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string id, base, expected;
  };
  // Blanks and trailing slashes are dropped before the name is built, so both spellings of the
  // local address give the same 16 digits. The default address is also recognised in upper case,
  // and then the id stands alone.
  const std::vector<Case> cases = {
      {"com.velqor.studio", "http://127.0.0.1:8080", "com.velqor.studio.auth.d30a576c03187167"},
      {"com.velqor.studio", " http://127.0.0.1:8080/// ", "com.velqor.studio.auth.d30a576c03187167"},
      {"com.velqor.studio", def, "com.velqor.studio"},
      {"com.velqor.studio", "  " + upper + "//", "com.velqor.studio"},
      {" com.velqor.studio ", def + "/", "com.velqor.studio"},
  };
  for (auto& c : cases) EXPECT_EQ(auth::credential_service_name(c.id, c.base), c.expected) << c.base;
  // The short form belongs to com.velqor.studio with the default address. Another id gets the
  // ".auth." suffix and 16 characters even there.
  auto other = auth::credential_service_name("com.other.app", def);
  EXPECT_TRUE(other.starts_with("com.other.app.auth.")) << other;
  EXPECT_EQ(other.size(), std::string("com.other.app.auth.").size() + 16);
  // A blank id is replaced by a fixed name and does not leave the entry without one.
  EXPECT_TRUE(auth::credential_service_name("  ", def).starts_with("com.velqor.studio.unknown.auth."));
}

TEST(AuthRecords, ReadingRules) {
  // Shared by the three tables below; avatar is compared for users only.
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> avatar = std::nullopt;
  };
  // Unknown members are ignored, even when they contain repeated names. "picture" is a second name
  // for avatarUrl, so giving both counts as a repeat and is refused. A role may be missing or null
  // but not a number, and nothing except blanks may follow the object.
  const std::vector<Case> users = {
      {R"({"id":"1","email":"a@b.c","name":"n"})", true},
      {R"( {"id":"1","email":"a@b.c","name":"n","role":null,"extra":[1,{"x":1,"x":2}]} )", true},
      {R"({"id":"1","email":"a@b.c","name":"n","picture":"p.png"})", true, "p.png"},
      {R"({"id":"1","email":"a@b.c","name":"n","avatarUrl":null})", true},
      {R"({"id":"1","email":"a@b.c","name":"n","picture":"p","avatarUrl":"q"})", false},
      {R"({"id":"1","email":"a@b.c","name":"n","id":"2"})", false},
      {R"({"id":"1","name":"n"})", false},
      {R"({"id":1,"email":"a@b.c","name":"n"})", false},
      {R"({"id":"1","email":"a@b.c","name":null})", false},
      {R"({"id":"1","email":"a@b.c","name":"n","role":3})", false},
      {R"({"id":"1","email":"a@b.c","name":"n"} x)", false},
      {"", false},
  };
  for (auto& c : users) {
    try {
      auto u = auth::read_user(c.text);
      // Checked from both sides: a record that should be refused but is read fails here, and one
      // that should be read but is refused fails in the catch.
      EXPECT_TRUE(c.ok) << c.text;
      EXPECT_EQ(u.avatar_url, c.avatar) << c.text;
    } catch (const Error&) {
      EXPECT_FALSE(c.ok) << c.text;
    }
  }
  // expiresIn must be a whole number from 0 to 18446744073709551615, the largest unsigned 64-bit
  // value. Negative numbers, fractions and quoted numbers are refused. Letters outside ASCII are
  // allowed in a token, but the control character U+0085 is not.
  const std::vector<Case> tokens = {
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":0})", true},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":18446744073709551615,"x":1})", true},
      {R"({"accessToken":"a","expiresIn":5})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":"5"})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":-1})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":1.5})", false},
      {R"({"accessToken":"a","refreshToken":"r","expiresIn":5,"expiresIn":6})", false},
      {R"({"accessToken":null,"refreshToken":"r","expiresIn":5})", false},
      // Tokens go into header lines: control characters are refused when read.
      {R"({"accessToken":"AT\r\nX-Injected: yes","refreshToken":"r","expiresIn":5})", false},
      {R"({"accessToken":"a","refreshToken":"r\u0000x","expiresIn":5})", false},
      {R"({"accessToken":"a\tb","refreshToken":"r","expiresIn":5})", false},
      {R"({"accessToken":"a\u0085","refreshToken":"r","expiresIn":5})", false},
      {R"({"accessToken":"a.b-c_d~+/=","refreshToken":"토큰","expiresIn":5})", true},
  };
  for (auto& c : tokens) {
    try {
      auth::read_tokens(c.text);
      EXPECT_TRUE(c.ok) << c.text;
    } catch (const Error&) {
      EXPECT_FALSE(c.ok) << c.text;
    }
  }
  // Both parts are valid by themselves, so where an answer made from them unchanged is refused,
  // the cause is the way they are put together.
  const std::string u = R"({"id":"1","email":"a@b.c","name":"n"})";
  const std::string t = R"({"accessToken":"a","refreshToken":"r","expiresIn":5})";
  // An answer can also be an array, read by position: the user, then the tokens, and exactly these
  // two.
  const std::vector<Case> answers = {
      {"{\"user\":" + u + ",\"tokens\":" + t + ",\"other\":1}", true},
      {"[" + u + "," + t + "]", true},
      {"[" + u + "]", false},
      {"[" + u + "," + t + ",1]", false},
      {"{\"user\":" + u + "}", false},
      {"{\"user\":" + u + ",\"user\":" + u + ",\"tokens\":" + t + "}", false},
      {"{\"user\":" + u + ",\"tokens\":" + t + "}\n\t ", true},
      // A repeat counts in the object where it occurs: inside "tokens" it is refused,
      // inside an unrelated member of the user it is not.
      {"{\"user\":" + u + R"(,"tokens":{"accessToken":"a","refreshToken":"r","refreshToken":"s","expiresIn":5}})", false},
      {R"({"user":{"id":"1","email":"a@b.c","name":"n","x":{"id":1,"id":2}},"tokens":)" + t + "}", true},
      {"[" + u + R"(,{"accessToken":"a","accessToken":"b","refreshToken":"r","expiresIn":5}])", false},
  };
  for (auto& c : answers) {
    try {
      auth::read_auth_response(c.text);
      EXPECT_TRUE(c.ok) << c.text;
    } catch (const Error&) {
      EXPECT_FALSE(c.ok) << c.text;
    }
  }
}

using AuthService = test::AuthFixture;

// The fixture goes by the name AuthService in this file; the class under test is
// auth::AuthService.
TEST_F(AuthService, ExpiryRuleAt120Seconds) {
  auto base = std::chrono::steady_clock::now();
  // Shared and atomic, because the service keeps the clock function and may call it on another
  // thread while the test moves the time.
  auto offset = std::make_shared<std::atomic<long>>(0);
  auth->set_clock_for_tests([base, offset] { return base + std::chrono::seconds(offset->load()); });
  sign_in("acc-1", "ref-1", true, 3600);
  backend.route("POST", "/auth/refresh", FakeResponse::json(200, tokens_json("acc-2", "ref-2", 3600)));
  // At 3,479 s the token has 121 s left and is used as it is. One second later it has 120 left,
  // and the next call refreshes it.
  offset->store(3600 - 121);
  EXPECT_EQ(token_or_error(), "acc-1");
  EXPECT_EQ(backend.count("POST", "/auth/refresh"), 0u);
  offset->store(3600 - 120);
  EXPECT_EQ(token_or_error(), "acc-2");
  auto sent = backend.requests("POST", "/auth/refresh");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refreshToken":"ref-1"})");
  EXPECT_FALSE(sent[0].has_header("authorization"));
  EXPECT_EQ(store->get(service()), "ref-2") << "a refresh rewrites a stored token";

  // A lifetime of 120 s or less is stale at once.
  backend.route("POST", "/auth/refresh", FakeResponse::json(200, tokens_json("acc-3", "ref-3", 120)));
  // acc-2 was issued at 3,480 s for 3,600 s, so it ended at 7,080 and is stale at 7,200.
  offset->store(2 * 3600);
  EXPECT_EQ(token_or_error(), "acc-3");
  EXPECT_EQ(token_or_error(), "acc-3");
  // One refresh for acc-2 and two for acc-3: a token that lives for 120 s is already stale when
  // the next call asks, though the caller who fetched it still gets it.
  EXPECT_EQ(backend.count("POST", "/auth/refresh"), 3u);
}

TEST_F(AuthService, ConcurrentCallersShareOneRefresh) {
  sign_in("acc-1", "ref-1", false, 60);
  FakeResponse slow = FakeResponse::json(200, tokens_json("acc-2", "ref-2", 3600));
  // Keeps the refresh in flight long enough for the other seven calls to arrive and wait for it.
  slow.delay = 300ms;
  backend.route("POST", "/auth/refresh", slow);
  std::vector<std::future<auth::Result<std::string>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(asio::co_spawn(app.runtime().executor(), auth->access_token(), asio::use_future));
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "acc-2");
  }
  EXPECT_EQ(backend.count("POST", "/auth/refresh"), 1u);
  // The refresh brought a new token, but it must not start storing one for a session that was not
  // to be remembered.
  EXPECT_FALSE(store->get(service())) << "not remembered: nothing stored";
}

TEST_F(AuthService, RefusedRefreshSignsOutOnlyOn401) {
  // With 60 s to live the token is stale at once, and each failure below leaves it so. Every case
  // therefore sends its own refresh.
  sign_in("acc-1", "ref-1", true, 60);
  struct Case {
    unsigned status;
    std::string body;
    std::string expected_prefix;
    std::optional<std::size_t> cut = std::nullopt;  // body bytes sent before the connection closes
  };
  // Anything but a 401 leaves the session alone. For the 500 whose body breaks off the status
  // still decides, while a 200 that breaks off counts as an answer that cannot be parsed.
  const std::vector<Case> kept = {
      {403, "", "ERR:토큰 갱신 실패 (HTTP 403)"},
      {500, "{\"message\":\"x\"}", "ERR:토큰 갱신 실패 (HTTP 500)"},
      {500, "{\"message\":\"x\"}", "ERR:토큰 갱신 실패 (HTTP 500)", 3},
      {200, R"({"accessToken":"a","expiresIn":5})", "ERR:응답 파싱 실패: "},
      {200, R"({"accessToken":"a","refreshToken":"r","expiresIn":"5"})", "ERR:응답 파싱 실패: "},
      {200, R"({"accessToken":"a","refreshToken":"r","expiresIn":-5})", "ERR:응답 파싱 실패: "},
      {200, R"({"accessToken":"a","refreshToken":"r","expiresIn":5})", "ERR:응답 파싱 실패: ", 10},
      {200, R"({"accessToken":"AT\r\nX-Injected: yes","refreshToken":"r","expiresIn":3600})", "ERR:응답 파싱 실패: "},
  };
  for (auto& c : kept) {
    auto answer = FakeResponse::text(c.status, c.body);
    if (c.cut) answer.cut_after(*c.cut);
    backend.route("POST", "/auth/refresh", answer);
    auto got = token_or_error();
    EXPECT_TRUE(got.starts_with(c.expected_prefix)) << got;
    // Texts ending in ": " continue with details of the parsing error, so only their beginning is
    // compared. The others must match in full.
    if (!c.expected_prefix.ends_with(": ")) {
      EXPECT_EQ(got, c.expected_prefix);
    }
    EXPECT_EQ(store->get(service()), "ref-1");
    EXPECT_TRUE(app.run(auth->session_user()).has_value());
  }
  // A failing store write keeps everything as it was.
  store->fail_writes(true);
  backend.route("POST", "/auth/refresh", FakeResponse::json(200, tokens_json("acc-2", "ref-2", 3600)));
  EXPECT_EQ(token_or_error(), "ERR:keyring save failed: the keyring is locked");
  // The new token was refused by the store, so it is not adopted in memory either. Otherwise
  // memory and keyring would hold different tokens.
  EXPECT_EQ(app.run(auth->current_refresh_token()), "ref-1");
  store->fail_writes(false);

  // 401 while others wait: one request; the others find nobody signed in.
  // Its body is not read, so one that breaks off changes nothing.
  FakeResponse refused = FakeResponse::text(401, "expired").cut_after(2);
  // Long enough for the other two calls to queue behind the first refresh.
  refused.delay = 200ms;
  backend.route("POST", "/auth/refresh", refused);
  backend.clear_requests();
  std::vector<std::future<auth::Result<std::string>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(asio::co_spawn(app.runtime().executor(), auth->access_token(), asio::use_future));
  std::vector<std::string> errors;
  for (auto& f : calls) errors.push_back(f.get().error());
  // Which of the three calls performs the refresh is not fixed, so the errors are sorted before
  // they are compared.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"로그인이 필요합니다", "로그인이 필요합니다",
                                              "세션이 만료되었습니다. 다시 로그인해 주세요."}));
  EXPECT_EQ(backend.count("POST", "/auth/refresh"), 1u);
  EXPECT_FALSE(store->get(service()));
  EXPECT_FALSE(app.run(auth->session_user()));
}

TEST_F(AuthService, LateRefreshNeverRevivesASessionAfterLogoutOrNewSignIn) {
  // The session is ended in two ways while a refresh is on its way: by a sign-out, and by a new
  // sign-in that replaces it.
  for (bool new_sign_in : {false, true}) {
    sign_in("acc-1", "ref-1", true, 60);
    FakeResponse slow = FakeResponse::json(200, tokens_json("stale-acc", "stale-ref", 3600));
    slow.delay = 400ms;
    backend.route("POST", "/auth/refresh", slow);
    backend.route("POST", "/auth/logout", FakeResponse::empty(204));
    backend.clear_requests();
    auto pending = asio::co_spawn(app.runtime().executor(), auth->access_token(), asio::use_future);
    // The refresh must have reached the back end before the session changes. Otherwise the call
    // might see the new state from the start and prove nothing.
    ASSERT_TRUE(backend.wait_for_request("POST", "/auth/refresh"));
    if (new_sign_in) {
      sign_in("acc-new", "ref-new", true, 3600);
    } else {
      ASSERT_TRUE(invoke("auth_logout").ok);
    }
    auto late = pending.get();
    if (new_sign_in) {
      ASSERT_TRUE(late.ok());
      // The waiting caller gets the token of the new session, not the late answer to its own
      // refresh.
      EXPECT_EQ(late.value(), "acc-new");
      EXPECT_EQ(store->get(service()), "ref-new");
      EXPECT_EQ(token_or_error(), "acc-new");
    } else {
      EXPECT_EQ(late.error(), "로그인이 필요합니다");
      EXPECT_FALSE(store->get(service())) << "no token may come back after logout";
      EXPECT_FALSE(app.run(auth->current_refresh_token()));
    }
    // Clears the new sign-in for good measure at the end of a round. After the sign-out round
    // nobody is signed in, and the command still succeeds.
    ASSERT_TRUE(invoke("auth_logout").ok);
  }
}

TEST_F(AuthService, SameAccountGuard) {
  struct Case {
    std::optional<std::string> id, email;
    bool signed_in;
    bool passes;
  };
  // A missing or blank id and email ask for nothing and pass even when nobody is signed in. The id
  // is trimmed before it is compared, and a wrong id fails although the email belongs to the
  // signed-in user. Emails are compared without regard to ASCII case.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false, true},
      {"", "  ", false, true},
      {"u1", std::nullopt, false, false},
      {" u1 ", std::nullopt, true, true},
      {"u2", "kim@example.com", true, false},
      {std::nullopt, "KIM@Example.com", true, true},
      {std::nullopt, "kim@example.co", true, false},
  };
  for (auto& c : cases) {
    if (c.signed_in) sign_in();
    auto r = app.run(auth->ensure_same_account(c.id, c.email));
    // The guard returns the error text when the account differs and nothing when it passes, hence
    // the negation.
    EXPECT_EQ(!r.has_value(), c.passes) << c.id.value_or("-") << " " << c.email.value_or("-");
    if (!c.passes) {
      EXPECT_EQ(*r, "인증 계정이 변경되어 이전 작업을 취소했습니다.");
    }
    if (c.signed_in) {
      ASSERT_TRUE(invoke("auth_logout").ok);
    }
  }
  // Non-ASCII case differences do not match.
  backend.route("POST", "/auth/login",
                FakeResponse::json(200, json::object{{"user", user_json("u1", "éva@example.com")},
                                                     {"tokens", tokens_json("a", "r")}}));
  ASSERT_TRUE(invoke("auth_login", {{"email", "éva@example.com"}, {"password", "pw"}}).ok);
  // A returned text means refused: "É" and "é" count as different letters. The next line differs
  // in ASCII letters only and passes.
  EXPECT_TRUE(app.run(auth->ensure_same_account(std::nullopt, "ÉVA@example.com")));
  EXPECT_FALSE(app.run(auth->ensure_same_account(std::nullopt, "éVA@EXAMPLE.com")));
  // No request when the guard fails before the token.
  backend.clear_requests();
  auto r = app.run(auth->access_token_for_account("someone-else", std::nullopt));
  EXPECT_EQ(r.error(), "인증 계정이 변경되어 이전 작업을 취소했습니다.");
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AuthService, RestoreAtStart) {
  const std::string signed_out =
      R"({"loggedIn":false,"id":null,"email":null,"name":null,"role":null,"avatarUrl":null})";
  // The blocks below share one service and store, so each starts from the state the one before
  // left behind.
  auto restore = [&] { app.run(auth::restore_auth_session(auth, app.app())); };
  // Collects the state events since the application started, not just those of the current block.
  auto state_events = [&] {
    std::vector<std::string> out;
    for (auto& e : app.events())
      if (e.event == "auth:state-changed") out.push_back(json::write(e.payload));
    return out;
  };

  {  // Nothing stored: nothing happens at all.
    log::Capture cap;
    restore();
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_TRUE(state_events().empty());
  }
  {  // Refused with 401: one line, no event, the stored token gone.
    store->put(service(), "ref-old");
    backend.route("POST", "/auth/refresh", FakeResponse::empty(401));
    log::Capture cap;
    restore();
    EXPECT_EQ(cap.lines(),
              std::vector<std::string>{"[auth] session restore failed: 세션이 만료되었습니다. 다시 로그인해 주세요."});
    // The token was refused for good, so keeping it would only repeat the failure at every start.
    EXPECT_FALSE(store->get(service()));
    EXPECT_TRUE(state_events().empty());
  }
  {  // Good refresh, failing user fetch: signed-out event, then the line.
    store->put(service(), "ref-1");
    backend.route("POST", "/auth/refresh", FakeResponse::json(200, tokens_json("acc-1", "ref-2", 3600)));
    backend.route("GET", "/auth/me", FakeResponse::text(500, "down"));
    backend.clear_requests();
    log::Capture cap;
    restore();
    // The session counts as restored because the refresh worked. The user is still unknown,
    // though, so the event reports nobody signed in.
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"[auth] session restored"});
    EXPECT_EQ(state_events(), std::vector<std::string>{signed_out});
    // auth_state later fetches the user with the cached token, no second refresh.
    backend.route("GET", "/auth/me", FakeResponse::json(401, json::object{{"id", "u1"},
                                                                          {"email", "kim@example.com"},
                                                                          {"name", "김철수"},
                                                                          {"picture", "https://p/x.png"}}));
    // The answer set just above has status 401 but a readable user in its body, and the state
    // comes out signed in: the body decides here. Its "picture" is reported as avatarUrl, and the
    // missing role as null.
    auto state = invoke("auth_state");
    ASSERT_TRUE(state.ok);
    EXPECT_EQ(json::write(state.value),
              R"({"loggedIn":true,"id":"u1","email":"kim@example.com","name":"김철수","role":null,"avatarUrl":"https://p/x.png"})");
    // Counted from before the restore, so this one is the restore's own refresh; auth_state added
    // none.
    EXPECT_EQ(backend.count("POST", "/auth/refresh"), 1u);
    EXPECT_EQ(backend.requests("GET", "/auth/me").back().header("authorization"), "Bearer acc-1");
    backend.clear_requests();
    ASSERT_TRUE(invoke("auth_state").ok);
    EXPECT_TRUE(backend.requests().empty()) << "a held user needs no request";
  }
  ASSERT_TRUE(invoke("auth_logout").ok);
  {  // Back end unreachable: the token stays for a later try.
    store->put(service(), "ref-3");
    std::string gone_url;
    {
      // The fake back end is gone at the end of this scope, leaving an address where nobody
      // answers.
      test::FakeBackend gone;
      gone_url = gone.base_url();
    }
    auto offline = std::make_shared<auth::AuthService>(app.runtime().executor(), api::make_api_client(gone_url),
                                                       "com.velqor.studio", store);
    // The entry's name depends on the back end's address, so this service looks under a name of
    // its own and needs its own token there.
    store->put(offline->credential_service(), "ref-3");
    log::Capture cap;
    app.run(auth::restore_auth_session(offline, app.app()));
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_TRUE(cap.lines()[0].starts_with("[auth] session restore failed: 백엔드 연결 실패: "));
    EXPECT_EQ(store->get(offline->credential_service()), "ref-3");
  }
  {  // A full restore signs in and tells the user interface.
    backend.route("POST", "/auth/refresh", FakeResponse::json(200, tokens_json("acc-9", "ref-9", 3600)));
    backend.route("GET", "/auth/me", FakeResponse::json(200, user_json()));
    store->put(service(), "ref-8");
    restore();
    auto events = state_events();
    ASSERT_FALSE(events.empty());
    // Earlier blocks have already sent events, so only the last one is compared.
    EXPECT_EQ(events.back(),
              R"({"loggedIn":true,"id":"u1","email":"kim@example.com","name":"김철수","role":"user","avatarUrl":null})");
    EXPECT_EQ(store->get(service()), "ref-9");
  }
}

TEST_F(AuthService, LogoutCommand) {
  backend.route("POST", "/auth/logout", FakeResponse::empty(204));
  const std::string signed_out =
      R"({"loggedIn":false,"id":null,"email":null,"name":null,"role":null,"avatarUrl":null})";
  // Nobody signed in: no request, still the event and null.
  auto r = invoke("auth_logout");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_TRUE(backend.requests().empty());
  // Waiting first also makes sure that there is an event, since back() on an empty list is
  // undefined.
  ASSERT_TRUE(app.wait_for_event("auth:state-changed"));
  EXPECT_EQ(json::write(app.events().back().payload), signed_out);

  // In the second round nothing is stored, so the refresh token sent to the back end has to come
  // from memory.
  for (bool remember : {true, false}) {
    sign_in("acc-1", remember ? "ref-kept" : "ref-memory", remember);
    backend.clear_requests();
    ASSERT_TRUE(invoke("auth_logout").ok);
    auto sent = backend.requests("POST", "/auth/logout");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json().at("refreshToken"), remember ? "ref-kept" : "ref-memory");
    EXPECT_FALSE(sent[0].has_header("authorization"));
    EXPECT_FALSE(store->get(service()));
    EXPECT_EQ(json::write(app.events().back().payload), signed_out);
  }
  // The back end refusing or missing makes no difference here.
  sign_in();
  backend.route("POST", "/auth/logout", FakeResponse::text(500, "down"));
  // The local sign-out succeeds although the back end answers 500, and the token leaves the store
  // as well.
  ASSERT_TRUE(invoke("auth_logout").ok);
  EXPECT_FALSE(store->get(service()));
  backend.clear_requests();
  auto state = invoke("auth_state");
  EXPECT_EQ(json::write(state.value), signed_out);
  // With nobody signed in and no token kept, there is nothing to ask the back end.
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AuthService, TokensNeverReachTheLog) {
  log::Capture cap;
  // Every token in this test starts with "secret-", so a single search at the end covers the
  // sign-in, the refresh, the refused restore and the sign-out.
  sign_in("secret-access-1", "secret-refresh-1", true, 60);
  backend.route("POST", "/auth/refresh", FakeResponse::json(200, tokens_json("secret-access-2", "secret-refresh-2")));
  EXPECT_EQ(token_or_error(), "secret-access-2");
  backend.route("POST", "/auth/refresh", FakeResponse::empty(401));
  store->put(service(), "secret-refresh-3");
  app.run(auth::restore_auth_session(auth, app.app()));
  ASSERT_TRUE(invoke("auth_logout").ok);
  // An empty capture would pass the next check without proving anything. The refused restore is
  // sure to have written a line.
  EXPECT_FALSE(cap.lines().empty());
  EXPECT_FALSE(cap.contains("secret-")) << cap.joined();
}

// The account beside the kept token: written with it at a sign-in or a user
// fetch, and gone whenever the token goes or is not kept.
TEST_F(AuthService, TheKeptAccountFollowsTheKeptToken) {
  // The profile is a second entry under the same service name as the token, so both can be checked
  // separately.
  auto kept = [&]() -> std::string { return store->get(service(), "last-account").value_or("<none>"); };
  const std::string u1 =
      R"({"id":"u1","email":"kim@example.com","name":"김철수","role":"user","avatarUrl":null})";
  // A lifetime of 60 s makes the token_or_error call below refresh.
  sign_in("acc-1", "ref-1", true, 60);
  EXPECT_EQ(kept(), u1);
  backend.route("POST", "/auth/refresh", FakeResponse::json(200, tokens_json("acc-2", "ref-2", 3600)));
  EXPECT_EQ(token_or_error(), "acc-2");
  EXPECT_EQ(kept(), u1) << "a refresh keeps the account";
  // The account name change is the kept profile's too.
  ASSERT_TRUE(app.run(auth->rename_user("김영희", app.run(auth->generation()))));
  // Only the name differs from u1: a rename rewrites the kept profile without a new sign-in or
  // user fetch.
  EXPECT_EQ(kept(), R"({"id":"u1","email":"kim@example.com","name":"김영희","role":"user","avatarUrl":null})");
  backend.route("POST", "/auth/logout", FakeResponse::empty(204));
  ASSERT_TRUE(invoke("auth_logout").ok);
  EXPECT_EQ(kept(), "<none>");

  // Not remembered: neither is kept, and an older entry goes.
  store->put(service(), "{\"id\":\"old\"}", "last-account");
  sign_in("acc-1", "ref-1", false);
  // The entry put there above stands for an earlier account. A sign-in that is not remembered must
  // remove it, or a later start could show the wrong person.
  EXPECT_EQ(kept(), "<none>");
  ASSERT_TRUE(invoke("auth_logout").ok);

  // Refused: both go.
  sign_in("acc-1", "ref-1", true, 60);
  backend.route("POST", "/auth/refresh", FakeResponse::empty(401));
  EXPECT_EQ(token_or_error(), "ERR:세션이 만료되었습니다. 다시 로그인해 주세요.");
  EXPECT_EQ(kept(), "<none>");

  // A start's user fetch writes what the back end says now.
  store->put(service(), "ref-5");
  backend.route("POST", "/auth/refresh", FakeResponse::json(200, tokens_json("acc-6", "ref-6", 3600)));
  backend.route("GET", "/auth/me", FakeResponse::json(200, user_json("u1", "new@example.com")));
  log::Capture cap;
  app.run(auth::restore_auth_session(auth, app.app()));
  // No profile was left after the refusal, so this one, with its new email, was written by the
  // restore's own user fetch.
  EXPECT_EQ(kept(), R"({"id":"u1","email":"new@example.com","name":"김철수","role":"user","avatarUrl":null})");
  EXPECT_FALSE(cap.contains("example.com")) << "the account never reaches the log";
}

// A studio started anew on the same credential store and back end.
struct NextStart {
  // A separate application for each start, so its list of events holds nothing from the fixture's.
  std::unique_ptr<test::AppFixture> app = std::make_unique<test::AppFixture>();
  std::shared_ptr<auth::AuthService> auth;

  // Does what a start does, and returns when the restore has ended, so a test can check the
  // outcome at once.
  explicit NextStart(const std::shared_ptr<api::ApiClient>& api, const std::shared_ptr<test::MemoryCredentialStore>& store,
                     auth::AuthService::ReconnectDelays delays = {}) {
    auth = std::make_shared<auth::AuthService>(app->runtime().executor(), api, "com.velqor.studio", store);
    // Set before the restore, which may go offline and begin its waits for the next try.
    auth->set_reconnect_delays_for_tests(delays);
    app->app()->manage(api);
    app->app()->manage(auth);
    app->run(auth::restore_auth_session(auth, app->app()));
  }
  Outcome invoke(std::string_view name) { return app->invoke(command_table(), name); }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (auto& e : app->events())
      if (e.event == "auth:state-changed") out.push_back(json::write(e.payload));
    return out;
  }
};

// The profile in the form a sign-in stores it, for planting beside a token without signing in.
const std::string kKeptU1 = R"({"id":"u1","email":"kim@example.com","name":"김철수","role":"user","avatarUrl":null})";

// A start with a kept token and its account: what the refresh meets decides
// whether the studio is that account, offline.
TEST_F(AuthService, AStartThatCannotReachTheBackEndIsTheKeptAccountOffline) {
  const std::string signed_out =
      R"({"loggedIn":false,"id":null,"email":null,"name":null,"role":null,"avatarUrl":null})";
  const std::string offline =
      R"({"loggedIn":true,"id":"u1","email":"kim@example.com","name":"김철수","role":"user","avatarUrl":null,"offline":true})";
  FakeResponse dropped = FakeResponse::empty(200);
  // The connection is to end without an answer, so the status 200 plays no part.
  dropped.drop = true;
  struct Case {
    std::string what;
    FakeResponse answer;
    bool account_kept;  // the profile stored beside the token
    std::string state;
    bool token_kept;
  };
  // A 503 and a web page in place of JSON count like no answer at all, so the kept account is
  // shown offline. A 401 removes token and profile. A 403 shows nobody signed in but keeps both
  // entries, and without a profile there is no account to show offline.
  const std::vector<Case> cases = {
      {"no answer", dropped, true, offline, true},
      {"server failure", FakeResponse::text(503, "maintenance"), true, offline, true},
      {"a portal's page", FakeResponse::text(200, "<html>login</html>", "text/html"), true, offline, true},
      {"refused", FakeResponse::empty(401), true, signed_out, false},
      {"another verdict", FakeResponse::empty(403), true, signed_out, true},
      {"no account kept", dropped, false, signed_out, true},
  };
  // With an hour between tries, the service cannot send a refresh of its own while the case is
  // being checked.
  const auto kLong = std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store->put(service(), "ref-kept");
    // The store outlives each round, so a profile left by the case before has to be removed where
    // none is wanted.
    if (c.account_kept) store->put(service(), kKeptU1, "last-account");
    else store->remove(service(), "last-account");
    backend.route("POST", "/auth/refresh", c.answer);
    NextStart next(api, store, {kLong, kLong});
    EXPECT_EQ(json::write(next.app->run(auth::session_auth_state(*next.auth))), c.state);
    const bool is_offline = c.state == offline;
    // An account is identified by the back end's address together with the user id, and its key is
    // empty when nobody is known.
    EXPECT_EQ(next.auth->account().key, is_offline ? account_key(api->base_url, "u1") : "");
    // The page hears of the offline account; of the others, as before, nothing.
    EXPECT_EQ(next.states(), is_offline ? std::vector<std::string>{offline} : std::vector<std::string>{});
    EXPECT_EQ(store->get(service()).has_value(), c.token_kept);
    // The profile never outlasts the token: in the refused case it was there at the start and must
    // be gone as well.
    EXPECT_EQ(store->get(service(), "last-account").has_value(), c.account_kept && c.token_kept);
    if (is_offline) {
      // Back-end work says it needs the network; the state needs no request.
      EXPECT_EQ(next.app->run(next.auth->access_token()).error(),
                "오프라인 상태입니다. 네트워크에 연결된 뒤 다시 시도해 주세요.");
      backend.clear_requests();
      // The answer has to come from the kept profile, as the request list was just cleared and
      // must stay empty.
      EXPECT_EQ(json::write(next.invoke("auth_state").value), offline);
      EXPECT_TRUE(backend.requests().empty());
    }
  }
}

// Offline, the session turns into the normal one of the same account when a
// refresh gets through (on the user's action or by itself), and a refusal
// signs out as it always did.
TEST_F(AuthService, TheOfflineAccountComesBackOrIsRefused) {
  FakeResponse dropped = FakeResponse::empty(200);
  dropped.drop = true;
  // Puts token and profile in the store and makes refreshes go unanswered, so a NextStart built
  // after this begins offline.
  auto keep_and_drop = [&] {
    store->put(service(), "ref-kept");
    store->put(service(), kKeptU1, "last-account");
    backend.route("POST", "/auth/refresh", dropped);
  };
  // The normal state leaves "offline" out and does not set it to false, so the member's presence
  // is what is tested.
  auto is_state = [](bool logged_in, bool offline) {
    return [logged_in, offline](const json::value& v) {
      return v.is_object() && v.at("loggedIn").as_bool() == logged_in &&
             v.as_object().contains("offline") == offline;
    };
  };
  const auto kLong = std::chrono::hours(1);

  {  // The user's action, while the back end is still away and once it is back.
    keep_and_drop();
    NextStart next(api, store, {kLong, kLong});
    // Taken while offline, to see later whether the service still accepts it as the current
    // session.
    const auto taken = next.auth->account();
    ASSERT_EQ(taken.key, account_key(api->base_url, "u1"));
    auto again = next.invoke("auth_reconnect");
    // Reconnecting while the back end is still away is no error: the command succeeds and returns
    // the offline state again.
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_TRUE(again.value.as_object().contains("offline"));
    backend.route("POST", "/auth/refresh", FakeResponse::json(200, tokens_json("acc-back", "ref-back", 3600)));
    backend.route("GET", "/auth/me", FakeResponse::json(200, user_json()));
    again = next.invoke("auth_reconnect");
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_FALSE(again.value.as_object().contains("offline"));
    ASSERT_TRUE(next.app->wait_for_event("auth:state-changed", is_state(true, false)));
    // The same account, the same session: nothing taken offline is stale.
    EXPECT_TRUE(next.auth->is_current(taken));
    EXPECT_EQ(next.auth->account().key, taken.key);
    EXPECT_EQ(next.app->run(next.auth->access_token()).value(), "acc-back");
    // The token kept while offline was replaced by the one from the refresh that got through.
    EXPECT_EQ(store->get(service()), "ref-back");
    EXPECT_EQ(backend.requests("GET", "/auth/me").back().header("authorization"), "Bearer acc-back");
  }
  {  // By itself, after its waits: the back end refuses the token.
    keep_and_drop();
    // Waits of 10 and 20 ms let the service's own tries happen within the test.
    NextStart next(api, store, {10ms, 20ms});
    const auto taken = next.auth->account();
    ASSERT_TRUE(taken.known());
    // Drops the request made at the start, so the two awaited next can only be tries the service
    // made by itself.
    backend.clear_requests();
    ASSERT_TRUE(backend.wait_for_request("POST", "/auth/refresh", 60s, 2)) << "tried again by itself";
    // The tries go on, so one of the next meets this refusal without any action by the user.
    backend.route("POST", "/auth/refresh", FakeResponse::empty(401));
    ASSERT_TRUE(next.app->wait_for_event("auth:state-changed", is_state(false, false)));
    // Unlike a successful return, a refusal ends the session, and what was taken offline is no
    // longer current.
    EXPECT_FALSE(next.auth->is_current(taken));
    EXPECT_FALSE(next.auth->account().known());
    EXPECT_FALSE(store->get(service()));
    EXPECT_FALSE(store->get(service(), "last-account"));
  }
  {  // A sign-out while offline forgets the account here too.
    keep_and_drop();
    // The long waits keep a retry from mixing with the sign-out.
    NextStart next(api, store, {kLong, kLong});
    ASSERT_TRUE(next.auth->account().known());
    backend.route("POST", "/auth/logout", FakeResponse::empty(204));
    ASSERT_TRUE(next.invoke("auth_logout").ok);
    // Both entries must go although the session never reached the back end; otherwise the next
    // start would show the account again.
    EXPECT_FALSE(store->get(service()));
    EXPECT_FALSE(store->get(service(), "last-account"));
    EXPECT_FALSE(next.auth->account().known());
  }
}

}  // namespace
}  // namespace vq
