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
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string id, base, expected;
  };
  const std::vector<Case> cases = {
      {"com.velqor.studio", "http://127.0.0.1:8080", "com.velqor.studio.auth.d30a576c03187167"},
      {"com.velqor.studio", " http://127.0.0.1:8080/// ", "com.velqor.studio.auth.d30a576c03187167"},
      {"com.velqor.studio", def, "com.velqor.studio"},
      {"com.velqor.studio", "  " + upper + "//", "com.velqor.studio"},
      {" com.velqor.studio ", def + "/", "com.velqor.studio"},
  };
  for (auto& c : cases) EXPECT_EQ(auth::credential_service_name(c.id, c.base), c.expected) << c.base;
  auto other = auth::credential_service_name("com.other.app", def);
  EXPECT_TRUE(other.starts_with("com.other.app.auth.")) << other;
  EXPECT_EQ(other.size(), std::string("com.other.app.auth.").size() + 16);
  EXPECT_TRUE(auth::credential_service_name("  ", def).starts_with("com.velqor.studio.unknown.auth."));
}

TEST(AuthRecords, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> avatar = std::nullopt;
  };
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
      EXPECT_TRUE(c.ok) << c.text;
      EXPECT_EQ(u.avatar_url, c.avatar) << c.text;
    } catch (const Error&) {
      EXPECT_FALSE(c.ok) << c.text;
    }
  }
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
  const std::string u = R"({"id":"1","email":"a@b.c","name":"n"})";
  const std::string t = R"({"accessToken":"a","refreshToken":"r","expiresIn":5})";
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

TEST_F(AuthService, ExpiryRuleAt120Seconds) {
  auto base = std::chrono::steady_clock::now();
  auto offset = std::make_shared<std::atomic<long>>(0);
  auth->set_clock_for_tests([base, offset] { return base + std::chrono::seconds(offset->load()); });
  sign_in("acc-1", "ref-1", true, 3600);
  backend.route("POST", "/auth/refresh", FakeResponse::json(200, tokens_json("acc-2", "ref-2", 3600)));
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
  offset->store(2 * 3600);
  EXPECT_EQ(token_or_error(), "acc-3");
  EXPECT_EQ(token_or_error(), "acc-3");
  EXPECT_EQ(backend.count("POST", "/auth/refresh"), 3u);
}

TEST_F(AuthService, ConcurrentCallersShareOneRefresh) {
  sign_in("acc-1", "ref-1", false, 60);
  FakeResponse slow = FakeResponse::json(200, tokens_json("acc-2", "ref-2", 3600));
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
  EXPECT_FALSE(store->get(service())) << "not remembered: nothing stored";
}

TEST_F(AuthService, RefusedRefreshSignsOutOnlyOn401) {
  sign_in("acc-1", "ref-1", true, 60);
  struct Case {
    unsigned status;
    std::string body;
    std::string expected_prefix;
    std::optional<std::size_t> cut = std::nullopt;  // body bytes sent before the connection closes
  };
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
  EXPECT_EQ(app.run(auth->current_refresh_token()), "ref-1");
  store->fail_writes(false);

  // 401 while others wait: one request; the others find nobody signed in.
  // Its body is not read, so one that breaks off changes nothing.
  FakeResponse refused = FakeResponse::text(401, "expired").cut_after(2);
  refused.delay = 200ms;
  backend.route("POST", "/auth/refresh", refused);
  backend.clear_requests();
  std::vector<std::future<auth::Result<std::string>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(asio::co_spawn(app.runtime().executor(), auth->access_token(), asio::use_future));
  std::vector<std::string> errors;
  for (auto& f : calls) errors.push_back(f.get().error());
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"로그인이 필요합니다", "로그인이 필요합니다",
                                              "세션이 만료되었습니다. 다시 로그인해 주세요."}));
  EXPECT_EQ(backend.count("POST", "/auth/refresh"), 1u);
  EXPECT_FALSE(store->get(service()));
  EXPECT_FALSE(app.run(auth->session_user()));
}

TEST_F(AuthService, LateRefreshNeverRevivesASessionAfterLogoutOrNewSignIn) {
  for (bool new_sign_in : {false, true}) {
    sign_in("acc-1", "ref-1", true, 60);
    FakeResponse slow = FakeResponse::json(200, tokens_json("stale-acc", "stale-ref", 3600));
    slow.delay = 400ms;
    backend.route("POST", "/auth/refresh", slow);
    backend.route("POST", "/auth/logout", FakeResponse::empty(204));
    backend.clear_requests();
    auto pending = asio::co_spawn(app.runtime().executor(), auth->access_token(), asio::use_future);
    ASSERT_TRUE(backend.wait_for_request("POST", "/auth/refresh"));
    if (new_sign_in) {
      sign_in("acc-new", "ref-new", true, 3600);
    } else {
      ASSERT_TRUE(invoke("auth_logout").ok);
    }
    auto late = pending.get();
    if (new_sign_in) {
      ASSERT_TRUE(late.ok());
      EXPECT_EQ(late.value(), "acc-new");
      EXPECT_EQ(store->get(service()), "ref-new");
      EXPECT_EQ(token_or_error(), "acc-new");
    } else {
      EXPECT_EQ(late.error(), "로그인이 필요합니다");
      EXPECT_FALSE(store->get(service())) << "no token may come back after logout";
      EXPECT_FALSE(app.run(auth->current_refresh_token()));
    }
    ASSERT_TRUE(invoke("auth_logout").ok);
  }
}

TEST_F(AuthService, SameAccountGuard) {
  struct Case {
    std::optional<std::string> id, email;
    bool signed_in;
    bool passes;
  };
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
  auto restore = [&] { app.run(auth::restore_auth_session(auth, app.app())); };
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
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"[auth] session restored"});
    EXPECT_EQ(state_events(), std::vector<std::string>{signed_out});
    // auth_state later fetches the user with the cached token, no second refresh.
    backend.route("GET", "/auth/me", FakeResponse::json(401, json::object{{"id", "u1"},
                                                                          {"email", "kim@example.com"},
                                                                          {"name", "김철수"},
                                                                          {"picture", "https://p/x.png"}}));
    auto state = invoke("auth_state");
    ASSERT_TRUE(state.ok);
    EXPECT_EQ(json::write(state.value),
              R"({"loggedIn":true,"id":"u1","email":"kim@example.com","name":"김철수","role":null,"avatarUrl":"https://p/x.png"})");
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
      test::FakeBackend gone;
      gone_url = gone.base_url();
    }
    auto offline = std::make_shared<auth::AuthService>(app.runtime().executor(), api::make_api_client(gone_url),
                                                       "com.velqor.studio", store);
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
  ASSERT_TRUE(app.wait_for_event("auth:state-changed"));
  EXPECT_EQ(json::write(app.events().back().payload), signed_out);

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
  ASSERT_TRUE(invoke("auth_logout").ok);
  EXPECT_FALSE(store->get(service()));
  backend.clear_requests();
  auto state = invoke("auth_state");
  EXPECT_EQ(json::write(state.value), signed_out);
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AuthService, TokensNeverReachTheLog) {
  log::Capture cap;
  sign_in("secret-access-1", "secret-refresh-1", true, 60);
  backend.route("POST", "/auth/refresh", FakeResponse::json(200, tokens_json("secret-access-2", "secret-refresh-2")));
  EXPECT_EQ(token_or_error(), "secret-access-2");
  backend.route("POST", "/auth/refresh", FakeResponse::empty(401));
  store->put(service(), "secret-refresh-3");
  app.run(auth::restore_auth_session(auth, app.app()));
  ASSERT_TRUE(invoke("auth_logout").ok);
  EXPECT_FALSE(cap.lines().empty());
  EXPECT_FALSE(cap.contains("secret-")) << cap.joined();
}

}  // namespace
}  // namespace vq
