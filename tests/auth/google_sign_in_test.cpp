#include <sys/socket.h>

#include <thread>

#include "auth/auth_fixture.hpp"
#include "auth/google_sign_in.hpp"
#include "support/descriptors.hpp"
#include "support/held_connections.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::tokens_json;
using test::user_json;

// Everything the peer sends until it closes.
std::string read_to_end(asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    // A normal close and a reset both arrive here as an error, so either ends the loop and the
    // bytes received before it are still returned.
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// Sends raw bytes to a local port and returns what came back.
std::string raw_request(std::uint16_t port, const std::vector<std::string>& pieces,
                        std::chrono::milliseconds gap = 0ms) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  // A failed connect becomes ordinary text, which lets a test assert that nothing listens on the
  // port any more.
  if (ec) return "CONNECT FAILED: " + ec.message();
  for (auto& p : pieces) {
    asio::write(s, asio::buffer(p), ec);
    // The pause also follows the last piece, so with a gap the reading starts that much later.
    // Between pieces it gives the listener time to read the first one by itself.
    if (gap.count()) std::this_thread::sleep_for(gap);
  }
  return read_to_end(s);
}

// Returns the value still percent-encoded, taking the first match, or an empty string when the key
// is missing. The "=" is part of the comparison, so asking for "code_challenge" does not match
// "code_challenge_method=S256".
std::string query_value(const std::string& url, const std::string& key) {
  auto q = url.substr(url.find('?') + 1);
  for (std::size_t i = 0; i <= q.size();) {
    auto amp = q.find('&', i);
    // The last pair has no "&" after it. Taking the end of the text instead makes i one more than
    // the size below, which ends the loop.
    if (amp == std::string::npos) amp = q.size();
    auto pair = q.substr(i, amp - i);
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
    i = amp + 1;
  }
  return {};
}

std::string url_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two more characters must follow the "%". A cut escape at the end, such as "%3", is copied as
    // it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// Plays the browser: on open_url it runs a script against the callback port.
struct FakeBrowser : platform::Opener {
  // Must be set before a sign-in gets as far as the browser, because open_url calls it without
  // checking. It runs on its own thread, so whatever it captures by reference has to live until
  // that thread is joined.
  std::function<void(const std::string& url, std::uint16_t port, const std::string& state)> script;
  std::vector<std::string> opened;
  std::vector<std::string> pages;
  // One thread for each successful open_url. A test that joins one itself must also remove it,
  // since the destructor joins all that are left and joining twice throws.
  std::vector<std::thread> threads;
  // Guards opened, threads and pages while they are being added to. Tests read them without the
  // lock, so a script that adds pages should have been joined by then.
  std::mutex m;
  // Makes open_url throw before it records the URL or starts a thread.
  bool fail = false;

  ~FakeBrowser() override {
    for (auto& t : threads) t.join();
  }
  void open_url(const std::string& url) override {
    if (fail) throw Error("no browser");
    std::lock_guard l(m);
    opened.push_back(url);
    auto redirect = url_decode(query_value(url, "redirect_uri"));
    // stoi stops at the first character that is not a digit, so "5/oauth/google/callback" gives
    // port 5 without cutting the path off.
    auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(std::string("http://127.0.0.1:").size())));
    // Handed on without decoding, so a script can put it straight into a request line.
    auto state = query_value(url, "state");
    // The values are copied because open_url returns while the script may still be running.
    // Calling the script here instead would hold the sign-in inside open_url until the script had
    // finished.
    threads.emplace_back([this, url, port, state] { script(url, port, state); });
  }
  void open_path(const std::filesystem::path&) override {}
  void page(std::string p) {
    std::lock_guard l(m);
    pages.push_back(std::move(p));
  }
};

// Answers are compared byte for byte. The page text is the production constant but the length is
// written by hand, so changing the page's size in bytes means changing 134 here as well.
const std::string kSuccessAnswer =
    "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 134\r\nconnection: close\r\n\r\n" +
    std::string(auth::kGoogleSuccessPage);
// The same holds for 150 and the failure page, which is also what ignored requests such as the
// favicon receive.
const std::string kFailureAnswer =
    "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 150\r\nconnection: close\r\n\r\n" +
    std::string(auth::kGoogleFailurePage);

TEST(GoogleSignInParts, CallbackDecisions) {
  const std::string st = "s1";
  // What text holds depends on the kind: the decoded code for Code, the message for the user for
  // Failed, and the reason that goes into the log for Ignored.
  struct Case {
    std::string request;
    auth::GoogleCallbackOutcome::Kind kind;
    std::string text;
  };
  using K = auth::GoogleCallbackOutcome;
  // The table fixes the order of the checks: path before state, state before the rest, and error
  // before code. The first of two equal parameters counts, so a later state=s2 changes nothing. An
  // empty code is still a code, while a missing one is a failure. Paths match exactly, including
  // case and a trailing slash.
  const std::vector<Case> cases = {
      {"GET /oauth/google/callback?state=s1&code=a%2Fb+c HTTP/1.1\r\nHost: x\r\n\r\n", K::Code, "a/b c"},
      {"GET /oauth/google/callback?code=&state=s1 HTTP/1.1\r\n", K::Code, ""},
      {"GET /oauth/google/callback?state=s1&code=x&state=s2 HTTP/1.1\r\n", K::Code, "x"},
      {"GET /oauth/google/callback?state=s1&error=access_denied&code=x HTTP/1.1\r\n", K::Failed,
       "Google 로그인이 취소되었거나 실패했습니다: access_denied"},
      {"GET /oauth/google/callback?state=s1 HTTP/1.1\r\n", K::Failed, "Google 인증 code가 없습니다."},
      {"GET /oauth/google/callback?state=other&code=x HTTP/1.1\r\n", K::Ignored, "state mismatch"},
      {"GET /oauth/google/callback?code=x HTTP/1.1\r\n", K::Ignored, "state mismatch"},
      {"GET /favicon.ico HTTP/1.1\r\n", K::Ignored, "unexpected callback path"},
      {"GET /oauth/google/callback/?state=s1&code=x HTTP/1.1\r\n", K::Ignored, "unexpected callback path"},
      {"GET /OAUTH/google/callback?state=s1&code=x HTTP/1.1\r\n", K::Ignored, "unexpected callback path"},
      {"GET :x HTTP/1.1\r\n", K::Ignored, "invalid callback url"},
      {"", K::Ignored, "unexpected callback path"},
  };
  for (auto& c : cases) {
    auto got = auth::decide_google_callback(c.request, st);
    EXPECT_EQ(got.kind, c.kind) << c.request;
    EXPECT_EQ(got.text, c.text) << c.request;
  }
}

TEST(GoogleSignInParts, PkceUrlAndRedaction) {
  auto a = auth::pkce_random_text(), b = auth::pkce_random_text();
  EXPECT_NE(a, b);
  for (auto& s : {a, b}) {
    // The text has the shape of two version 4 UUIDs without hyphens, joined end to end. The
    // version digit of a UUID is at index 12, and in the second half at 32 + 12 = 44.
    ASSERT_EQ(s.size(), 64u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(s[12], '4');
    EXPECT_EQ(s[44], '4');
  }
  auto ch = auth::pkce_challenge(a);
  // SHA-256 gives 32 bytes, or 256 bits. At 6 bits a character that takes 43 base64url characters
  // once the padding is left off.
  EXPECT_EQ(ch.size(), 43u);
  EXPECT_EQ(ch, base64::encode_url(crypto::sha256_raw(a), false));
  // The values are form-encoded, so the space in "id 1" becomes "+", and the colons and slashes of
  // the redirect URI are escaped.
  EXPECT_EQ(auth::google_authorization_url("id 1", "http://127.0.0.1:5/oauth/google/callback", "st", "ch"),
            "https://accounts.google.com/o/oauth2/v2/auth?client_id=id+1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2F"
            "oauth%2Fgoogle%2Fcallback&response_type=code&scope=openid+email+profile&state=st&code_challenge=ch"
            "&code_challenge_method=S256");
  // Members are picked by name, ignoring case and underscores, at any depth shown here. A matching
  // member loses its whole value, even an object, while "tokens" itself is not a match and is
  // searched inside.
  EXPECT_EQ(auth::response_body_for_log(
                R"({"user":{"id":"1"},"tokens":{"accessToken":"A","Refresh_Token":{"x":1}},"list":[{"idToken":"I"}]})"),
            R"({"user":{"id":"1"},"tokens":{"accessToken":"<redacted>","Refresh_Token":"<redacted>"},"list":[{"idToken":"<redacted>"}]})");
  // The blanks in front are removed before the text is cut to 1,000 characters: 6 for "<html>" and
  // 994 of the 2,000 x.
  EXPECT_EQ(auth::response_body_for_log("  <html>" + std::string(2000, 'x')), "<html>" + std::string(994, 'x'));

  // On the text, whatever its shape: cut JSON, forms, JSON inside a string.
  std::pair<std::string, std::string> texts[] = {
      {R"({"tokens":{"accessToken":"A1","refresh_token": "R1)", R"({"tokens":{"accessToken":"<redacted>","refresh_token": "<redacted>)"},
      {"access_token=A2&token_type=bearer&ID_TOKEN=I2", "access_token=<redacted>&token_type=bearer&ID_TOKEN=<redacted>"},
      {R"({"message":"got {"idToken":"I3"}"})", R"({"message":"got {"idToken":"<redacted>"}"})"},
      {"<p>token: T4</p>", "<p>token: <redacted></p>"},
      {"refreshToken = 'R5', tokens: {x}", "refreshToken = '<redacted>', tokens: {x}"},
      {"no secrets; the token was fine", "no secrets; the token was fine"},
  };
  // A token name counts when a separator and a value follow it, and the value ends at its quote,
  // at "&" or at "<". Plain prose about a token, or "tokens: {x}", stays as it is.
  for (auto& [in, out] : texts) EXPECT_EQ(auth::redact_token_text(in), out) << in;
  // This body is valid JSON and "note" is no token name, so the string's own text has to be
  // searched as well.
  EXPECT_EQ(auth::response_body_for_log(R"({"error":"x","note":"access_token=A6"})"),
            R"({"error":"x","note":"access_token=<redacted>"})");
  // JSON that breaks off cannot be parsed, so the token has to be found in the raw text.
  EXPECT_EQ(auth::response_body_for_log(R"(  {"accessToken":"A7","user":)"), R"({"accessToken":"<redacted>","user":)");
}

// Sets up a sign-in that succeeds unless a test replaces a route or the script. The client id is
// served with blanks around it, and the first test expects "cid" in the URL, which shows that it
// is trimmed.
struct GoogleSignIn : test::AuthFixture {
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
  GoogleSignIn() {
    app.app()->manage<platform::Opener>(browser);
    backend.route("GET", "/auth/config", FakeResponse::json(200, json::object{{"googleOAuthDesktopClientId", "  cid  "}}));
    backend.route("POST", "/auth/google/desktop",
                  FakeResponse::json(200, json::object{{"user", user_json()}, {"tokens", tokens_json("g-acc", "g-ref")}}));
  }
  // Runs the sign-in directly, not through the command, and returns the error's text. Success
  // gives an empty string, which matches none of the expected texts, so an unexpected success
  // fails the comparison. Exceptions of other types are not caught here.
  std::string run_failure(auth::GoogleSignInLimits limits = {}) {
    try {
      app.run(auth::run_google_desktop_sign_in(auth, app.app(), browser, true, limits));
      return {};
    } catch (const Error& e) {
      return e.what();
    }
  }
};

TEST_F(GoogleSignIn, FaviconForeignStateAndIdleSocketDoNotStopTheRealCallback) {
  // Atomic because the script's thread sets it while the idle thread polls it.
  std::atomic<bool> idle_released{false};
  browser->script = [&](const std::string&, std::uint16_t port, const std::string& state) {
    // An idle connection held open the whole time.
    std::thread idle([&, port] {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), port});
      while (!idle_released) std::this_thread::sleep_for(10ms);
    });
    browser->page(raw_request(port, {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}));
    browser->page(raw_request(port, {"GET /oauth/google/callback?state=wrong&code=x HTTP/1.1\r\n\r\n"}));
    // The real callback, its request line split across two writes.
    browser->page(raw_request(port, {"GET /oauth/google/callback?state=" + state.substr(0, 10),
                                     state.substr(10) + "&code=4%2Fcode-1 HTTP/1.1\r\n\r\n"},
                              100ms));
    // Must come before the join: the idle thread loops until it sees this flag, so the other order
    // would hang.
    idle_released = true;
    idle.join();
  };
  log::Capture cap;
  auto r = invoke("auth_google_login", {{"remember", nullptr}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("loggedIn"), true);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(json::write(app.events()[0].payload), json::write(r.value));
  // The command can return before the script has stored its last page, so the thread is joined
  // before pages are read. Removing it keeps the destructor from joining it a second time.
  browser->threads.back().join();
  browser->threads.pop_back();
  EXPECT_EQ(browser->pages, (std::vector<std::string>{kFailureAnswer, kFailureAnswer, kSuccessAnswer}));

  auto url = browser->opened.at(0);
  std::vector<std::string> keys;
  for (auto& k : {"client_id", "redirect_uri", "response_type", "scope", "state", "code_challenge",
                  "code_challenge_method"})
    EXPECT_FALSE(query_value(url, k).empty()) << k;
  EXPECT_EQ(query_value(url, "client_id"), "cid");
  auto exchange = backend.requests("POST", "/auth/google/desktop").at(0);
  auto body = exchange.json().as_object();
  // The callback carried "4%2Fcode-1", so the code is decoded before it is sent on.
  EXPECT_EQ(body.at("code"), "4/code-1");
  // The exchange has to name the same redirect URI as the authorization request, port included.
  EXPECT_EQ(body.at("redirectUri").as_string(), url_decode(query_value(url, "redirect_uri")));
  // Hashing the verifier sent to the back end must give the challenge from the URL, which proves
  // that both came from the same sign-in.
  EXPECT_EQ(auth::pkce_challenge(std::string(body.at("codeVerifier").as_string())),
            query_value(url, "code_challenge"));
  EXPECT_FALSE(exchange.has_header("authorization"));
  // The command was given null for "remember", and the refresh token is stored all the same.
  EXPECT_EQ(store->get(service()), "g-ref");
  EXPECT_TRUE(cap.contains("[auth][google] ignoring callback: unexpected callback path"));
  EXPECT_TRUE(cap.contains("[auth][google] ignoring callback: state mismatch"));
  EXPECT_FALSE(cap.contains("g-acc"));
  EXPECT_FALSE(cap.contains(query_value(url, "state"))) << "the authorization URL is not logged";
  // The listener is gone once the wait has ended.
  auto port = static_cast<std::uint16_t>(std::stoi(
      url_decode(query_value(url, "redirect_uri")).substr(std::string("http://127.0.0.1:").size())));
  EXPECT_TRUE(raw_request(port, {"GET / HTTP/1.1\r\n\r\n"}).starts_with("CONNECT FAILED"));
}

// Idle peers of another process hold connections to the callback port (1,100
// of them, opened again as soon as they are ended) on a process with room for
// 300 more descriptors, as under the usual limit of 1,024: they neither use
// the room up nor keep the browser out, and the sign-in completes. Silent
// peers wait in the kernel; those that send half a request line are taken
// into the listener's bounded pool, whose oldest make room for the newest.
TEST_F(GoogleSignIn, IdlePeersLeaveRoomForTheCallback) {
  VQ_SKIP_IF_DESCRIPTORS_CANNOT_RUN_OUT();
  struct Case {
    const char* name;
    std::string first_bytes;
  };
  const Case cases[] = {{"silent peers", ""}, {"half a request line", "GET /oauth/google/callback?state="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one browser, so pages left from the first would hide a missing answer in
    // the second.
    browser->pages.clear();
    test::DescriptorRoom room(300);
    browser->script = [&](const std::string&, std::uint16_t port, const std::string& state) {
      // Lives until the script ends, so the idle peers are still there when the real callback is
      // sent.
      test::HeldConnections idle(test::HeldTarget{port, {}}, test::HeldOptions{1100, c.first_bytes, true});
      EXPECT_TRUE(idle.wait_opened(60s)) << idle.opened();
      // Long enough for the listener to take (and end) many of them.
      std::this_thread::sleep_for(1500ms);
      browser->page(raw_request(port, {"GET /oauth/google/callback?state=" + state + "&code=c-1 HTTP/1.1\r\n\r\n"}));
    };
    log::Capture cap;
    auto r = invoke("auth_google_login", {{"remember", true}});
    // The script refers to the loop's case, so it is joined before any ASSERT can leave the test
    // and before the next round replaces it.
    browser->threads.back().join();
    browser->threads.pop_back();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.at("loggedIn"), true);
    ASSERT_FALSE(browser->pages.empty());
    EXPECT_EQ(browser->pages.back(), kSuccessAnswer);
    EXPECT_FALSE(cap.contains("OAuth 콜백 수신 실패"));
    // The room was never used up: the pool closed the oldest instead.
    EXPECT_FALSE(cap.contains("[auth][google] callback accept error: "));
    // Silent peers stay in the kernel and never enter the pool, so this line is expected only from
    // those that send bytes.
    if (!c.first_bytes.empty()) {
      EXPECT_TRUE(cap.contains("[auth][google] too many callback connections waiting"));
    }
  }
}

// With no descriptor left, accepting the browser's connection fails: the wait
// goes on, trying again a few times a second (not spinning), and takes the
// callback once there is room again. The browser sends its request as it
// connects: a silent connection would be held in the kernel until its first
// bytes (about 3 s for the listener's 2 s), and no accept would be tried.
TEST_F(GoogleSignIn, AcceptErrorsBackOffUntilTheCallbackGetsIn) {
  VQ_SKIP_IF_DESCRIPTORS_CANNOT_RUN_OUT();
  log::Capture cap;
  auto errors = [&] {
    auto lines = cap.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("[auth][google] callback accept error: ") != std::string::npos;
    });
  };
  browser->script = [&](const std::string&, std::uint16_t port, const std::string& state) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    // The socket gets its descriptor now, because none can be had once the block below has used
    // them up.
    s.open(asio::ip::tcp::v4());
    const std::string req = "GET /oauth/google/callback?state=" + state + "&code=c-2 HTTP/1.1\r\n\r\n";
    {
      test::DescriptorsExhausted full;
      boost::system::error_code ec;
      // Connecting works although the listener cannot accept: the kernel completes the handshake
      // and queues the connection.
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      EXPECT_FALSE(ec) << ec.message();
      asio::write(s, asio::buffer(req), ec);
      EXPECT_FALSE(ec) << ec.message();
      // The wait for the first error only ends a hang.
      for (int i = 0; i < 6000 && errors() == 0; ++i) std::this_thread::sleep_for(10ms);
      const auto first = std::chrono::steady_clock::now();
      EXPECT_GT(errors(), 0);
      // With waits that double from 20 ms, errors fall at about 0, 20, 60, 140 and 300 ms. That
      // makes five, well under the limit of 1 + 400 / 20 = 21.
      std::this_thread::sleep_for(400ms);
      // Tries at least 20 ms apart (20, 40, 80, 160 ...): no more errors than
      // the time since the first allows, where a spinning loop logs thousands.
      // A slow machine logs fewer, never more.
      const auto since = std::chrono::steady_clock::now() - first;
      EXPECT_LE(errors(), 1 + since / 20ms);
    }
    // Read after the block has given the descriptors back, since no answer can come before the
    // connection is accepted.
    browser->page(read_to_end(s));
  };
  auto r = invoke("auth_google_login", {{"remember", true}});
  browser->threads.back().join();
  browser->threads.pop_back();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(browser->pages, (std::vector<std::string>{kSuccessAnswer}));
  EXPECT_EQ(backend.requests("POST", "/auth/google/desktop").at(0).json().at("code"), "c-2");
}

TEST_F(GoogleSignIn, FailureTexts) {
  browser->script = [&](const std::string&, std::uint16_t port, const std::string& state) {
    browser->page(raw_request(port, {"GET /oauth/google/callback?state=" + state + "&error=access_denied&code=c HTTP/1.1\r\n\r\n"}));
  };
  EXPECT_EQ(run_failure(), "Google 로그인이 취소되었거나 실패했습니다: access_denied");

  // This browser never calls back, so the wait can end only by its timeout, cut to 300 ms below.
  browser->script = [](const std::string&, std::uint16_t, const std::string&) {};
  auth::GoogleSignInLimits quick;
  quick.callback_timeout = 300ms;
  EXPECT_EQ(run_failure(quick), "Google 로그인 시간이 초과되었습니다.");

  browser->fail = true;
  EXPECT_EQ(run_failure(), "Google 로그인 창 열기 실패: no browser");
  browser->fail = false;

  struct Config {
    FakeResponse answer;
    std::string expected;
  };
  // A blank id under the first spelling counts as not configured, and the second spelling is not
  // tried. The exchange cases below start from a number in its place, and there the second
  // spelling is used.
  const std::vector<Config> configs = {
      {FakeResponse::json(200, json::object{{"googleOAuthDesktopClientId", " "}, {"googleOauthDesktopClientId", "x"}}),
       "Google OAuth desktop client id가 서버에 설정되지 않았습니다."},
      {FakeResponse::json(200, json::array{"x"}), "Google OAuth desktop client id가 서버에 설정되지 않았습니다."},
      {FakeResponse::text(503, "down"), "Google OAuth 설정 조회 실패 (HTTP 503)"},
      // A body that breaks off: the status decides first, then the read.
      {FakeResponse::text(503, "down for maintenance").cut_after(4), "Google OAuth 설정 조회 실패 (HTTP 503)"},
      {FakeResponse::text(200, R"({"googleOAuthDesktopClientId":"cid"})").cut_after(6), "OAuth 설정 응답 읽기 실패: "},
      {FakeResponse::text(200, "  <html> "), "OAuth 설정 응답 파싱 실패: "},
  };
  for (auto& c : configs) {
    backend.route("GET", "/auth/config", c.answer);
    auto got = run_failure();
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
  // The route still serves the last case, the HTML page. Its body appears in the message with the
  // blanks around it removed.
  auto last = run_failure();
  EXPECT_TRUE(last.ends_with("; body=<html>")) << last;

  // Exchange failures.
  backend.route("GET", "/auth/config", FakeResponse::json(200, json::object{{"googleOAuthDesktopClientId", 5},
                                                                           {"googleOauthDesktopClientId", "cid2"}}));
  browser->script = [&](const std::string& url, std::uint16_t port, const std::string& state) {
    EXPECT_EQ(query_value(url, "client_id"), "cid2");
    browser->page(raw_request(port, {"GET /oauth/google/callback?state=" + state + "&code=c HTTP/1.1\r\n\r\n"}));
  };
  struct Exchange {
    FakeResponse answer;
    std::string expected;
  };
  // In the third case error_description is a number, and the message shows the whole trimmed body
  // although "message" holds a text. Where a 200 answer cannot be parsed or read, the fixed text
  // is followed by details that must not quote a token.
  const std::vector<Exchange> exchanges = {
      {FakeResponse::json(401, json::object{{"message", "bad"}}), "Google 로그인 실패 (HTTP 401): bad"},
      {FakeResponse::empty(500), "Google 로그인 실패 (HTTP 500): 응답 본문 없음"},
      {FakeResponse::text(400, R"( {"error_description":7,"message":"x"} )"),
       R"(Google 로그인 실패 (HTTP 400): {"error_description":7,"message":"x"})"},
      {FakeResponse::json(200, json::object{{"user", user_json()}, {"accessToken", "leak-a"}, {"refreshToken", "leak-r"}}),
       "Google 로그인 응답 파싱 실패: "},
      {FakeResponse::text(200, R"({"user":{"id":"u"},"tokens":{"accessToken":"leak-a","refreshToken":"leak-r)"),
       "Google 로그인 응답 파싱 실패: "},
      {FakeResponse::text(400, "access_token=leak-x&error=bad"),
       "Google 로그인 실패 (HTTP 400): access_token=<redacted>&error=bad"},
      // A failure body that breaks off counts as empty; a success body that
      // breaks off is the read failure, not the connection text.
      {FakeResponse::text(400, R"({"message":"bad"})").cut_after(4), "Google 로그인 실패 (HTTP 400): 응답 본문 없음"},
      {FakeResponse::json(200, json::object{{"user", user_json()}, {"tokens", tokens_json("leak-a", "leak-r")}})
           .cut_after(20),
       "Google 로그인 응답 읽기 실패: "},
  };
  for (auto& c : exchanges) {
    backend.route("POST", "/auth/google/desktop", c.answer);
    log::Capture cap;
    auto got = run_failure();
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    // The token values in these answers start with "leak-", so one search covers the message and
    // another the log.
    EXPECT_EQ(got.find("leak-"), std::string::npos) << got;
    EXPECT_FALSE(cap.contains("leak-"));
    EXPECT_FALSE(cap.contains("body=")) << "a token endpoint's body is never logged: " << cap.joined();
  }
  // After all these failures no event may have been sent and nobody may be signed in.
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(app.run(auth->session_user()));
}

}  // namespace
}  // namespace vq
