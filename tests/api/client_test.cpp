/*
 * Tests how the back-end client is set up and how its answers become texts for the user. The first
 * four tests feed tables to functions that need no server: base URL, failure detail, client build
 * and credit error. The remaining two run the chat and analytics calls as coroutines against a
 * fake back end on this machine, one route at a time, and compare the thrown text. Setting a route
 * again replaces its answer, so each step must set its route before it posts.
 */
#include <gtest/gtest.h>

#include "api/analytics.hpp"
#include "api/chat.hpp"
#include "api/client.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

// An address comes out trimmed, with scheme and host in lower case, the scheme's default port
// dropped, dot segments resolved and trailing slashes gone: "/a/../b/./c/" becomes "/b/c".
// std::nullopt means refused. User info, a query or a fragment is refused even when empty, as a
// lone "?" or "#" shows, and so is port 99999, above the 65535 a port can hold.
TEST(ApiBaseUrl, Normalisation) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"  HTTPS://API.Example.COM:443///  ", "https://api.example.com"},
      {"http://Example.com:80", "http://example.com"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://example.com:8443/api/v1//", "https://example.com:8443/api/v1"},
      {"https://example.com/a/../b/./c/", "https://example.com/b/c"},
      {"http://example.com/with space", "http://example.com/with%20space"},
      {"http://0x7f.1:9000", "http://127.0.0.1:9000"},
      {"https://bücher.example", "https://xn--bcher-kva.example"},
      {"\u3000https://example.com\u3000", "https://example.com"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"///", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"https://user@example.com", std::nullopt},
      {"https://:pw@example.com", std::nullopt},
      {"https://example.com?", std::nullopt},
      {"https://example.com/?a=1", std::nullopt},
      {"https://example.com#", std::nullopt},
      {"https://example.com:99999", std::nullopt},
      {"https://", std::nullopt},
      {"example.com", std::nullopt},
      {"http://exa mple.com", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(api::normalize_api_base_url(c.in), c.out) << "[" << c.in << "]";
}

// Blankness is judged before control characters are removed: "\x01\x02\x7f" is not blank, so it
// yields the separator with nothing behind it, while " \n\t " yields no detail at all. Removed
// characters leave no space, which is why "one" and "line" join.
TEST(ApiErrorDetail, CleansAndCuts) {
  // This letter takes three bytes in UTF-8, so 600 of them tell a cut at 500 characters (1500
  // bytes) from a cut at 500 bytes, which would also split a letter.
  std::string korean;
  for (int i = 0; i < 600; ++i) korean += "가";
  std::string korean500;
  for (int i = 0; i < 500; ++i) korean500 += "가";
  struct Case {
    std::string body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \n\t ", ""},
      {"line one\nline two", " - line oneline two"},
      {std::string(600, 'a'), " - " + std::string(500, 'a')},
      {korean, " - " + korean500},
      {"\x01\x02\x7f", " - "},
      {"  {\"message\":\"bad\"}  ", " - {\"message\":\"bad\"}"},
  };
  for (auto& c : cases) EXPECT_EQ(api::api_error_detail(c.body), c.detail) << c.body.substr(0, 20);
}

TEST(ApiClientBuild, EnvironmentChoiceAndLogLines) {
  struct Case {
    std::optional<std::string> backend, velqor;
    std::string base;
    std::vector<std::string> lines;
  };
  const std::string def(api::kDefaultApiUrl);
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, def, {"[api] backend: " + def}},
      {"http://127.0.0.1:9/", "ftp://x", "http://127.0.0.1:9", {"[api] backend: http://127.0.0.1:9"}},
      {"   ", "https://b.example/p/", "https://b.example/p",
       {"[api] ignored invalid BACKEND_API_URL", "[api] backend: https://b.example/p"}},
      {"//", "nope", def,
       {"[api] ignored invalid BACKEND_API_URL", "[api] ignored invalid VELQOR_API_URL", "[api] backend: " + def}},
      {std::string("\xff\xfe", 2), std::nullopt, def, {"[api] backend: " + def}},
  };
  for (auto& c : cases) {
    test::TempEnv env;
    env.set("BACKEND_API_URL", c.backend);
    env.set("VELQOR_API_URL", c.velqor);
    // Must be in place before the client is built, because the build itself writes the lines
    // compared below.
    log::Capture cap;
    auto api = api::build_api_client();
    EXPECT_EQ(api->base_url, c.base);
    EXPECT_EQ(cap.lines(), c.lines);
    EXPECT_TRUE(api->http->follows_redirects());
    EXPECT_FALSE(api->http_no_redirect->follows_redirects());
  }
}

// Only an object whose code matches exactly, case included, is a credit error. Its count has to be
// a JSON integer that fits a signed 64-bit number; otherwise -1 stands in, as for 12.0, "7" or
// 18446744073709551615 (2^64 - 1). A negative count such as -3 is passed on unchanged.
TEST(CreditError, Table) {
  struct Case {
    std::string body;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {R"({"code":"INSUFFICIENT_CREDITS","availableCredits":12})", "CREDIT_INSUFFICIENT:12"},
      {R"({"code":"INSUFFICIENT_CREDITS"})", "CREDIT_INSUFFICIENT:-1"},
      {R"({"code":"INSUFFICIENT_CREDITS","availableCredits":1.5})", "CREDIT_INSUFFICIENT:-1"},
      {R"({"code":"INSUFFICIENT_CREDITS","availableCredits":12.0})", "CREDIT_INSUFFICIENT:-1"},
      {R"({"code":"INSUFFICIENT_CREDITS","availableCredits":-3})", "CREDIT_INSUFFICIENT:-3"},
      {R"({"code":"INSUFFICIENT_CREDITS","availableCredits":"7"})", "CREDIT_INSUFFICIENT:-1"},
      {R"({"code":"INSUFFICIENT_CREDITS","availableCredits":null})", "CREDIT_INSUFFICIENT:-1"},
      {R"({"code":"INSUFFICIENT_CREDITS","availableCredits":18446744073709551615})", "CREDIT_INSUFFICIENT:-1"},
      {" \n {\"code\":\"INSUFFICIENT_CREDITS\",\"availableCredits\":0}\t", "CREDIT_INSUFFICIENT:0"},
      {R"({"code":"insufficient_credits","availableCredits":12})", std::nullopt},
      {R"({"code":5})", std::nullopt},
      {R"(["INSUFFICIENT_CREDITS"])", std::nullopt},
      {"<html>", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(api::parse_credit_error(c.body), c.out) << c.body;
}

// Members are built in the order declared: the client takes its address from the back end, so it
// has to stay below it.
struct ChatFixture : ::testing::Test {
  test::AppFixture app;
  test::FakeBackend backend;
  std::shared_ptr<api::ApiClient> client = api::make_api_client(backend.base_url());

  // Gives the text of the Error the call throws, or "" when it succeeds. An exception of another
  // type is not caught and fails the test.
  std::string chat_failure() {
    try {
      app.run(api::post_ai_chat(*client, "tok", json::object{{"messages", json::array{}}}));
      return {};
    } catch (const Error& e) {
      return e.what();
    }
  }
};

// The credit text comes before the status: 503 with a credit body reports the credits, not the
// busy text, and logs nothing. Other 500 and 503 answers give the busy text without the body,
// which goes to the log instead.
TEST_F(ChatFixture, AnswersAndFailureTexts) {
  backend.route("POST", "/ai-proxy/chat", [](const test::RecordedRequest& r) {
    return FakeResponse::json(200, json::object{{"echo", r.json()}});
  });
  auto ok = app.run(api::post_ai_chat(*client, "tok", json::object{{"model", "m"}}));
  EXPECT_EQ(json::write(ok), R"({"echo":{"model":"m"}})");
  EXPECT_EQ(backend.requests().at(0).header("authorization"), "Bearer tok");

  const std::string busy = "AI 서비스가 일시적으로 혼잡합니다. 잠시 후 다시 시도해 주세요. (HTTP ";
  const std::string credit = R"({"code":"INSUFFICIENT_CREDITS","availableCredits":12})";
  struct Case {
    unsigned status;
    std::string body;
    std::string expected;
    // std::nullopt expects no log line, whereas "" expects the line with an empty body, as for the
    // 503 page that breaks off.
    std::optional<std::string> logged;
    std::optional<std::size_t> cut = std::nullopt;  // body bytes sent before the connection closes
  };
  // Without its two line breaks the page has 2019 characters, 19 of them before the run of x. The
  // log keeps 1000, hence 981 of the x below.
  const std::string page = "<html>\n oops </html>\n" + std::string(2000, 'x');
  // Cleaned of control characters and cut before it is logged.
  const std::string page_logged = "<html> oops </html>" + std::string(1000 - 19, 'x');
  const std::vector<Case> cases = {
      {402, credit, "CREDIT_INSUFFICIENT:12", std::nullopt},
      {503, credit, "CREDIT_INSUFFICIENT:12", std::nullopt},
      {402, R"({"code":"Insufficient_Credits"})", "AI 응답 실패 (HTTP 402) - {\"code\":\"Insufficient_Credits\"}",
       std::nullopt},
      {400, "", "AI 응답 실패 (HTTP 400)", std::nullopt},
      {499, "x", "AI 응답 실패 (HTTP 499) - x", std::nullopt},
      {500, page, busy + "500)", page_logged},
      // A failure body that breaks off counts as empty: no credit text, no detail.
      {402, credit, "AI 응답 실패 (HTTP 402)", std::nullopt, 10},
      {503, page, busy + "503)", "", 10},
      // A success body that breaks off is the parse failure, not the connection text.
      {200, R"({"choices":[]})", "응답 파싱 실패: ", std::nullopt, 4},
  };
  for (auto& c : cases) {
    auto answer = FakeResponse::text(c.status, c.body);
    if (c.cut) answer.cut_after(*c.cut);
    backend.route("POST", "/ai-proxy/chat", answer);
    log::Capture cap;
    auto got = chat_failure();
    // An expected text ending in ": " is only a prefix, since the parser's own wording follows it.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.status << " " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.status;
    }
    if (c.logged) {
      EXPECT_EQ(cap.lines(), std::vector<std::string>{"[api] chat transient failure (HTTP " +
                                                      std::to_string(c.status) + "): " + *c.logged});
    } else {
      EXPECT_TRUE(cap.lines().empty());
    }
  }
  // A body that arrives whole but is no JSON gets the same prefix as one that broke off.
  backend.route("POST", "/ai-proxy/chat", FakeResponse::text(200, "not json"));
  EXPECT_TRUE(chat_failure().starts_with("응답 파싱 실패: "));
}

TEST_F(ChatFixture, AnalyticsBatchOfOne) {
  // Reads the fixture's client at each call, so the client swapped in at the end is the one used
  // there.
  auto post = [&](const json::value& event) -> std::string {
    try {
      app.run(api::post_analytics_events(*client, "tok", event));
      return {};
    } catch (const Error& e) {
      return e.what();
    }
  };
  backend.route("POST", "/analytics/events/batch", FakeResponse::empty(200));
  json::value event = json::object{{"source", "studio_critic"}, {"action", "query_submitted"}};
  EXPECT_EQ(post(event), "");
  auto got = backend.requests().at(0);
  EXPECT_EQ(got.body, R"({"events":[{"source":"studio_critic","action":"query_submitted"}]})");
  EXPECT_EQ(got.header("authorization"), "Bearer tok");

  // The success body is dropped unread, even one cut short.
  FakeResponse cut = FakeResponse::json(200, json::object{{"accepted", std::string(500, 'x')}});
  // Five bytes of a body over 500 long: the chat call would report a parse failure here, but this
  // call goes by the status alone.
  cut.abort_after = 5;
  backend.route("POST", "/analytics/events/batch", cut);
  EXPECT_EQ(post(event), "");

  backend.route("POST", "/analytics/events/batch", FakeResponse::empty(401));
  EXPECT_EQ(post(event), "활동 기록 실패 (HTTP 401)");
  // JSON writes the line break as a backslash and an "n", two printable characters, so the
  // cleaning leaves them in the detail.
  backend.route("POST", "/analytics/events/batch", FakeResponse::json(401, json::object{{"error", "x\ny"}}));
  EXPECT_EQ(post(event), R"(활동 기록 실패 (HTTP 401) - {"error":"x\ny"})");

  std::string gone_url;
  {
    // Lives only for this block: once it is gone nothing answers at its address, and the post
    // below fails without any HTTP status to report.
    test::FakeBackend gone;
    gone_url = gone.base_url();
  }
  client = api::make_api_client(gone_url);
  EXPECT_TRUE(post(event).starts_with("활동 기록 실패: "));
}

}  // namespace
}  // namespace vq
