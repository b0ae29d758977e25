#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/client.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"
#include "support/app_fixture.hpp"
#include "support/child_process.hpp"
#include "support/error_text.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_env.hpp"
#include "transfer/read_turns.hpp"
#include "util/error.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using api::ApiCall;
using test::FakeBackend;
using test::FakeResponse;

struct HttpFixture : ::testing::Test {
  test::AppFixture app;
  FakeBackend backend;
  std::shared_ptr<api::ApiClient> client = api::make_api_client(backend.base_url());

  api::HttpResult send(api::HttpRequest r) { return app.run(client->http->send(std::move(r))); }
  // The failure text of a frame call, or "" on success.
  std::string call_text(ApiCall c, bool parse_json = true) {
    try {
      if (parse_json) app.run(api::api_json(*client, std::move(c)));
      else app.run(api::api_send(*client, std::move(c)));
      return {};
    } catch (const Error& e) {
      return e.what();
    }
  }
};

TEST_F(HttpFixture, RecordsRequestsAndReusesConnections) {
  backend.route("GET", "/items", FakeResponse::json(200, json::object{{"ok", true}}));
  backend.route("POST", "/items/*/notes", [](const test::RecordedRequest& r) {
    return FakeResponse::json(201, json::object{{"echo", r.json()}});
  });
  auto a = app.run(api::api_json(*client, ApiCall("GET", "/items?page=2", "목록").auth("tok-1").time_out(5s)));
  EXPECT_EQ(json::write(a), R"({"ok":true})");
  auto b = app.run(api::api_json(*client, ApiCall("POST", "/items/abc/notes", "메모").body(json::object{{"x", 1}}).time_out(5s)));
  EXPECT_EQ(json::write(b), R"({"echo":{"x":1}})");
  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/items");
  EXPECT_EQ(reqs[0].query, "page=2");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
  EXPECT_FALSE(reqs[1].has_header("authorization"));
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].connection, reqs[1].connection) << "the pooled connection is reused";
  // No route: 404 from the fake.
  EXPECT_EQ(call_text(ApiCall("GET", "/nowhere", "조회").without_detail()), "조회 실패 (HTTP 404)");
}

TEST_F(HttpFixture, FailureTexts) {
  std::string refused_url;
  {
    FakeBackend gone;
    refused_url = gone.base_url();
  }
  auto refused = api::make_api_client(refused_url);
  try {
    app.run(api::api_json(*refused, ApiCall("GET", "/x", "조회")));
    ADD_FAILURE() << "refused connection succeeded";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("백엔드 연결 실패: ")) << e.what();
  }

  // The head and the start of the body, then nothing until the client goes.
  FakeResponse slow_body = FakeResponse::text(200, "{\"a\":", "application/json");
  slow_body.declared_length = 7;
  slow_body.hold_open = true;
  backend.route("GET", "/slow", slow_body);
  backend.route("GET", "/404-empty", FakeResponse::empty(404));
  backend.route("GET", "/400-body", FakeResponse::text(400, "  bad\r\n\tinput \x01 "));
  backend.route("GET", "/503", FakeResponse::text(503, "<html>busy</html>"));
  backend.route("GET", "/html", FakeResponse::text(200, "<html></html>"));
  backend.route("GET", "/empty", FakeResponse::empty(200));
  backend.route("GET", "/nocontent", FakeResponse::empty(204));
  FakeResponse cut = FakeResponse::json(200, json::object{{"long", std::string(1000, 'x')}});
  cut.abort_after = 10;
  backend.route("GET", "/cut", cut);
  FakeResponse cut_error = FakeResponse::text(500, std::string(1000, 'x'));
  cut_error.abort_after = 10;
  backend.route("GET", "/500-cut", cut_error);
  // No answer at all before the server stops.
  FakeResponse stall = FakeResponse::json(200, json::object{{"a", 1}});
  stall.delay = std::chrono::hours(1);
  backend.route("GET", "/stall", stall);
  backend.route("GET", "/blank", FakeResponse::text(200, " \r\n\t "));

  struct Case {
    std::string path;
    bool with_detail;
    std::string expected;  // whole text, or prefix when it ends with ": "
  };
  const std::vector<Case> cases = {
      // Once the status is in, a body that does not arrive in full is no
      // send failure: a 2xx one cannot be parsed, an error one adds nothing.
      {"/cut", true, "응답 파싱 실패: "},
      {"/500-cut", true, "작업 실패 (HTTP 500)"},
      {"/404-empty", true, "작업 실패 (HTTP 404)"},
      {"/400-body", true, "작업 실패 (HTTP 400) - badinput "},  // trimmed before controls go
      {"/400-body", false, "작업 실패 (HTTP 400)"},
      {"/503", true, "작업 실패 (HTTP 503) - <html>busy</html>"},
      {"/html", true, "응답 파싱 실패: "},
      {"/empty", true, "응답 파싱 실패: "},
      {"/nocontent", true, "응답 파싱 실패: "},
      {"/blank", true, "응답 파싱 실패: "},
  };
  // Only a hang-stopper: none of these answers waits for a time-out.
  constexpr auto kHangStop = 60s;
  for (auto& c : cases) {
    ApiCall call("GET", c.path, "작업");
    call.time_out(kHangStop);
    if (!c.with_detail) call.without_detail();
    auto got = call_text(call);
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected) && got.size() > c.expected.size()) << c.path << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.path;
    }
  }
  // Nothing came before the time-out: a send failure.
  const auto stalled = call_text(ApiCall("GET", "/stall", "작업").time_out(700ms));
  EXPECT_TRUE(stalled.starts_with("백엔드 연결 실패: Operation timed out")) << stalled;

  // The time-out covers the body: the head came, the body did not. The
  // time-out has to end after the head, which a loaded machine may deliver
  // later than a first try allows: each try doubles it, and only a try whose
  // head came in time judges the outcome.
  const std::vector<std::chrono::milliseconds> tries = {500ms, 1s, 2s, 4s, 8s, 16s, 32s};
  bool judged = false;
  for (auto t : tries) {
    const auto got = call_text(ApiCall("GET", "/slow", "작업").time_out(t));
    if (got.starts_with("백엔드 연결 실패: ")) continue;
    EXPECT_TRUE(got.starts_with("응답 파싱 실패: ")) << got;
    judged = true;
    break;
  }
  EXPECT_TRUE(judged) << "the head never came before the time-out";
  judged = false;
  for (auto t : tries) {
    api::HttpRequest r;
    r.url = backend.url("/slow");
    r.timeout = t;
    const auto res = send(r);
    EXPECT_TRUE(res.timed_out) << res.error;
    if (!res.got_head) continue;
    EXPECT_FALSE(res.ok());
    judged = true;
    break;
  }
  EXPECT_TRUE(judged) << "the head never came before the time-out";
  // A send-failure prefix of the caller's choice.
  EXPECT_TRUE(call_text(ApiCall("GET", "/stall", "x").time_out(300ms).send_failure("업로드 실패: "))
                  .starts_with("업로드 실패: "));
  // A success with an empty body is fine when the caller reads no JSON; one
  // cut short only when the caller drops it unread.
  EXPECT_EQ(call_text(ApiCall("GET", "/nocontent", "x"), false), "");
  EXPECT_TRUE(call_text(ApiCall("GET", "/cut", "x"), false).starts_with("응답 파싱 실패: "));
  EXPECT_EQ(call_text(ApiCall("GET", "/cut", "x").discard_answer(), false), "");

  // Empty success answers of a change that returns no record are null;
  // anything else reads as api_json does.
  auto or_null = [&](const std::string& path) {
    return test::value_or_error(
        [&] { return json::write(app.run(api::api_json_or_null(*client, ApiCall("GET", path, "작업").time_out(kHangStop)))); });
  };
  backend.route("GET", "/ok", FakeResponse::json(200, json::object{{"ok", true}}));
  EXPECT_EQ(or_null("/nocontent"), "null");
  EXPECT_EQ(or_null("/empty"), "null");
  EXPECT_EQ(or_null("/blank"), "null");
  EXPECT_EQ(or_null("/ok"), R"({"ok":true})");
  EXPECT_TRUE(or_null("/html").starts_with("ERR:응답 파싱 실패: "));
  EXPECT_TRUE(or_null("/cut").starts_with("ERR:응답 파싱 실패: "));
  EXPECT_EQ(or_null("/404-empty"), "ERR:작업 실패 (HTTP 404)");
}

// A redirect is followed only within the origin first asked (scheme, host
// and port): a hop anywhere else ends the request before anything is sent
// there, whether it names another port of this machine, another name for
// the same address, or a link-local address.
TEST_F(HttpFixture, RedirectsStayWithinTheirOrigin) {
  FakeBackend other;
  for (const char* m : {"GET", "POST"})
    other.route(m, "/landing", FakeResponse::json(200, json::object{{"where", "other"}}));
  backend.route("GET", "/home", FakeResponse::json(200, json::object{{"where", "home"}}));
  backend.route("POST", "/home", FakeResponse::json(200, json::object{{"where", "home-post"}}));
  const std::string port = std::to_string(backend.port());
  const std::string other_port = std::to_string(other.port());
  struct Case {
    std::string method;
    unsigned status;
    std::string location;
    std::string landed;  // the answer that arrives, or "" when the hop is refused
  };
  const std::vector<Case> cases = {
      {"GET", 302, "/home", R"({"where":"home"})"},
      {"GET", 301, backend.url("/home"), R"({"where":"home"})"},
      {"GET", 308, "HTTP://127.0.0.1:" + port + "/home", R"({"where":"home"})"},
      {"POST", 307, "/home", R"({"where":"home-post"})"},
      {"POST", 303, "/home", R"({"where":"home"})"},  // a 303 asks with GET, without the body
      {"GET", 302, other.url("/landing"), ""},
      {"GET", 307, "//127.0.0.1:" + other_port + "/landing", ""},
      {"GET", 302, "http://localhost:" + port + "/home", ""},
      {"GET", 302, "http://[::1]:" + port + "/home", ""},
      {"GET", 307, "http://169.254.169.254/latest/meta-data/", ""},
      {"POST", 307, other.url("/landing"), ""},
      {"POST", 303, other.url("/landing"), ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + std::to_string(c.status) + " " + c.location;
    backend.clear_requests();
    other.clear_requests();
    backend.route(c.method, "/moved", FakeResponse::redirect(c.status, c.location));
    api::HttpRequest r = c.method == "POST"
                             ? api::json_request("POST", backend.url("/moved"), json::object{{"password", "pw"}})
                             : api::HttpRequest{};
    r.url = backend.url("/moved");
    r.bearer = "secret-token";
    r.headers = {{"X-Trace", "1"}};
    r.timeout = 5s;
    auto res = send(r);
    if (!c.landed.empty()) {
      ASSERT_TRUE(res.ok()) << what << ": " << res.error;
      EXPECT_EQ(res.response.body, c.landed) << what;
      auto home = backend.requests();
      ASSERT_EQ(home.size(), 2u) << what;
      EXPECT_EQ(home[1].header("authorization"), "Bearer secret-token") << what << ": the same origin keeps the token";
      EXPECT_EQ(home[1].body.empty(), c.method == "GET" || c.status == 303) << what;
    } else {
      EXPECT_FALSE(res.ok()) << what;
      EXPECT_FALSE(res.got_head) << what << ": a redirect not followed is no final answer";
      EXPECT_EQ(res.error, "redirect to another origin refused") << what;
      EXPECT_TRUE(other.requests().empty()) << what;
      EXPECT_EQ(backend.requests().size(), 1u) << what;
    }
  }

  // Through a call frame: a send failure, like any answer that never came.
  backend.route("GET", "/moved", FakeResponse::redirect(302, other.url("/landing")));
  EXPECT_EQ(call_text(ApiCall("GET", "/moved", "조회").time_out(5s)),
            "백엔드 연결 실패: redirect to another origin refused");

  backend.route("GET", "/loop", FakeResponse::redirect(302, "/loop"));
  api::HttpRequest r;
  r.url = backend.url("/loop");
  EXPECT_FALSE(send(r).ok());
  EXPECT_TRUE(call_text(ApiCall("GET", "/loop", "조회")).starts_with("백엔드 연결 실패: "));

  // The no-redirect client hands the 3xx back.
  r.url = backend.url("/moved");
  auto raw = app.run(client->http_no_redirect->send(r));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.response.status, 302);
  EXPECT_EQ(raw.response.header("Location"), other.url("/landing"));
  EXPECT_TRUE(other.requests().empty());
}

// Header values come from outside (tokens above all): one that holds a line
// break or another control character is refused before anything is sent.
TEST_F(HttpFixture, HeaderValuesWithControlCharactersAreNeverSent) {
  backend.route("GET", "/x", FakeResponse::json(200, json::object{{"ok", true}}));
  struct Case {
    std::optional<std::string> bearer;
    api::Headers headers;
  };
  const std::vector<Case> refused = {
      {"AT\r\nX-Injected: yes", {}},
      {"AT\nX-Injected: yes", {}},
      {std::string("AT\0X", 4), {}},
      {"AT\x7f", {}},
      {std::nullopt, {{"X-Trace", "1\r\nX-Injected: yes"}}},
      {std::nullopt, {{"X-Injected: yes\r\nX-Trace", "1"}}},
  };
  for (auto& c : refused) {
    api::HttpRequest r;
    r.url = backend.url("/x");
    r.bearer = c.bearer;
    r.headers = c.headers;
    auto res = send(r);
    EXPECT_FALSE(res.ok());
    EXPECT_FALSE(res.got_head);
    EXPECT_EQ(res.error.find("X-Injected"), std::string::npos) << "the value is not quoted: " << res.error;
  }
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(call_text(ApiCall("GET", "/x", "조회").auth("AT\r\nX-Injected: yes")).starts_with("백엔드 연결 실패: "));

  // A tab inside a value is a legal header value.
  api::HttpRequest tab;
  tab.url = backend.url("/x");
  tab.headers = {{"X-Trace", "a\tb"}};
  ASSERT_TRUE(send(tab).ok());
  EXPECT_EQ(backend.requests().at(0).header("x-trace"), "a\tb");
}

// The transfer thread lets go of a request's callbacks before the caller
// resumes, so it never drops the last reference to what they hold (an App
// owning the engine would be destroyed on the engine's own thread).
TEST_F(HttpFixture, CallbacksAreLetGoBeforeTheCallerResumes) {
  backend.route("GET", "/ok", FakeResponse::text(200, "abc"));
  backend.route("GET", "/refused", FakeResponse::text(500, "no"));
  for (int i = 0; i < 40; ++i) {
    auto held = std::make_shared<int>(i);
    api::HttpRequest r;
    r.url = backend.url(i % 2 ? "/ok" : "/refused");
    r.on_chunk = [held](std::string_view) { return true; };
    r.on_head = [held](long, const api::Headers&) {};
    r.accept_head = [held](long, const api::Headers&) { return true; };
    auto res = send(std::move(r));
    EXPECT_TRUE(res.ok()) << res.error;
    EXPECT_EQ(held.use_count(), 1) << i;
  }
}

TEST_F(HttpFixture, StreamedBodyCanBeCancelledMidRead) {
  std::atomic<bool> stream_ended{false};
  backend.route("GET", "/events", [&](const test::RecordedRequest&) {
    return FakeResponse::sse([&](test::StreamWriter& w) {
      for (int i = 0; i < 600 && w.send("data: " + std::to_string(i) + "\n\n"); ++i) w.sleep(50ms);
      stream_ended = true;
    });
  });
  std::mutex m;
  std::string seen;
  std::condition_variable cv;
  api::HttpRequest r;
  r.url = backend.url("/events");
  r.on_chunk = [&](std::string_view piece) {
    std::lock_guard l(m);
    seen.append(piece);
    cv.notify_all();
    return true;
  };
  long head_status = 0;
  r.on_head = [&](long s, const api::Headers&) { head_status = s; };
  CancelSignal cancel(app.runtime().executor());
  auto fut = asio::co_spawn(
      app.runtime().executor(),
      [&]() -> awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto v = co_await (client->http->send(r) || cancel.wait());
        co_return v.index() == 1;
      },
      asio::use_future);
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return seen.find("data: 2\n\n") != std::string::npos; }));
  }
  auto t0 = std::chrono::steady_clock::now();
  cancel.cancel();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get()) << "the cancel branch won";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(head_status, 200);
  // The server notices the client went away.
  for (int i = 0; i < 100 && !stream_ended; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(stream_ended);

  // The reader can stop the transfer too; an error body is kept, not streamed.
  r.on_chunk = [](std::string_view) { return false; };
  auto stopped = send(r);
  EXPECT_TRUE(stopped.stopped);
  backend.route("GET", "/denied", FakeResponse::text(403, "nope"));
  r.url = backend.url("/denied");
  auto denied = send(r);
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied.response.status, 403);
  EXPECT_EQ(denied.response.body, "nope");
}

// A head the caller refuses ends the transfer before any body byte: a body
// that would only come after 30 s is never waited for.
TEST_F(HttpFixture, AcceptHeadRefusesBeforeTheBody) {
  FakeResponse late;
  late.chunks = {"", "body"};
  late.chunk_delay = 30s;
  backend.route("GET", "/late", late);
  api::HttpRequest r;
  r.url = backend.url("/late");
  r.timeout = 10s;
  bool chunk_seen = false;
  long head_status = 0;
  r.on_chunk = [&](std::string_view) { return chunk_seen = true; };
  r.accept_head = [&](long status, const api::Headers&) {
    head_status = status;
    return false;
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto res = send(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(res.stopped);
  EXPECT_TRUE(res.got_head);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(head_status, 200);
  EXPECT_FALSE(chunk_seen);
}

// An answer must keep a rate once it has begun, whatever its pieces: a few
// bytes now and then (each gap shorter than any silence check) end it, while
// a fast body, a server that works long before it answers, a short answer
// within its window and an event stream that idles all run to their end.
TEST_F(HttpFixture, AnswersBelowTheirRateEnd) {
  client->http->set_min_rate({64 << 10, 400ms});
  const std::string burst(8, 'x');
  FakeResponse late = FakeResponse::json(200, json::object{{"done", true}});
  late.delay = 1200ms;  // three windows of work before the first byte
  FakeResponse short_answer;
  short_answer.chunks = {burst, burst, burst};
  short_answer.chunk_delay = 50ms;
  auto events = [burst](test::StreamWriter& w) {
    for (int i = 0; i < 3 && w.send(burst); ++i) w.sleep(500ms);
  };
  struct Case {
    const char* path;
    FakeResponse answer;
    bool event_stream;
    std::string error;  // "" when the answer arrives whole
    std::size_t body;
  };
  const std::vector<Case> cases = {
      {"/trickle", FakeResponse::trickle(burst, 50ms), false, "slower than 65536 bytes in 400 ms", 0},
      {"/fast", FakeResponse::endless(std::size_t{8} << 20), false, "", std::size_t{8} << 20},
      {"/works-first", late, false, "", 13},
      {"/short", short_answer, false, "", 24},
      {"/events", FakeResponse::sse(events), true, "", 24},
  };
  for (const auto& c : cases) backend.route("GET", c.path, c.answer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    api::HttpRequest r;
    r.url = backend.url(c.path);
    r.max_body = std::size_t{16} << 20;
    r.event_stream = c.event_stream;
    auto res = send(std::move(r));
    EXPECT_EQ(res.error, c.error);
    EXPECT_EQ(res.too_slow, !c.error.empty());
    EXPECT_TRUE(res.got_head);
    EXPECT_FALSE(res.timed_out);
    if (c.error.empty()) {
      EXPECT_EQ(res.response.body.size(), c.body);
    }
  }
  // The request's own rate comes before the client's.
  FakeResponse slow_short;
  slow_short.chunks = std::vector<std::string>(10, burst);
  slow_short.chunk_delay = 100ms;
  backend.route("GET", "/slow-short", slow_short);
  api::HttpRequest r;
  r.url = backend.url("/slow-short");
  EXPECT_TRUE(send(r).too_slow);
  r.min_rate = api::ReadRate{8, 5s};
  auto own = send(r);
  EXPECT_TRUE(own.ok()) << own.error;
  EXPECT_EQ(own.response.body.size(), 80u);
}

// The shipped rates judged on a clock of the test's own: when (if ever)
// an answer arriving `bytes` every `every` (after `first` at once) is too
// slow. The answer rate cuts what the stall check let through (a few bytes
// now and then, a byte a second) and nothing that brings its 64 KiB in
// every 30 s; the turn pace takes a turn from a read under 1 MiB in 3 s.
TEST(ReadRate, TheShippedRatesJudgeRatesNotSilences) {
  using Clock = api::RateWindow::Clock;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    api::ReadRate rate;
    std::uint64_t first, bytes;
    milliseconds every;
    std::optional<milliseconds> cut;  // from the first byte
  };
  const auto turn = transfer::kTurnPace.rate;
  const std::vector<Case> cases = {
      {"8 bytes every 25 s", api::kMinReadRate, 8, 8, 25s, 30s},
      {"a byte a second", api::kMinReadRate, 1, 1, 1s, 30s},
      {"1 MiB, then silence", api::kMinReadRate, 1 << 20, 0, 1s, 30s},
      {"64 KiB every 29 s", api::kMinReadRate, 0, 64 << 10, 29s, std::nullopt},
      {"4 KiB a second", api::kMinReadRate, 0, 4 << 10, 1s, std::nullopt},
      {"300 KiB/s for a turn", turn, 0, 30 << 10, 100ms, 3s},
      {"400 KiB/s for a turn", turn, 0, 40 << 10, 100ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{};
    api::RateWindow w(c.rate, 0, start);
    std::uint64_t total = c.first;
    w.note(total, start);
    std::optional<milliseconds> cut;
    // Looked at every 100 ms for ten minutes, as the transfer thread does.
    for (milliseconds at{100}; at <= 600s && !cut; at += 100ms) {
      if (c.bytes && at % c.every == milliseconds(0)) total += c.bytes;
      w.note(total, start + at);
      if (w.too_slow(start + at)) cut = at;
    }
    EXPECT_EQ(cut, c.cut);
  }
}

// While its gate is closed a body is not read on, and the wait does not
// count against its rate; opened, the transfer reads on where it stopped.
TEST_F(HttpFixture, AGatedBodyWaitsAndReadsOn) {
  client->http->set_min_rate({64 << 10, 200ms});
  const std::size_t kBody = std::size_t{4} << 20;
  backend.route("GET", "/body", FakeResponse::endless(kBody));
  auto gate = std::make_shared<api::ReadGate>();
  gate->close();
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> head{false};
  api::HttpRequest r;
  r.url = backend.url("/body");
  r.max_body = kBody;
  r.gate = gate;
  r.on_head = [&](long, const api::Headers&) { head = true; };
  r.on_chunk = [&](std::string_view piece) {
    taken += piece.size();
    return true;
  };
  auto fut = asio::co_spawn(app.runtime().executor(), client->http->send(std::move(r)), asio::use_future);
  ASSERT_TRUE(test::wait_until([&] { return head.load(); }, 10s));
  // Five windows with the gate shut: nothing taken, nothing ended.
  EXPECT_NE(fut.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(taken.load(), 0u);
  gate->open();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto res = fut.get();
  EXPECT_TRUE(res.ok()) << res.error;
  EXPECT_EQ(taken.load(), kBody);
}

TEST_F(HttpFixture, MultipartStreamsFromMemoryAndFileAndBodyCap) {
  test::TempEnv env;
  auto file = env.root() / "mesh.bin";
  std::string file_bytes;
  for (int i = 0; i < 300000; ++i) file_bytes.push_back(static_cast<char>(i * 7));
  test::write_text(file, file_bytes);
  backend.route("POST", "/upload", FakeResponse::json(200, json::object{{"ok", true}}));
  api::HttpRequest r;
  r.method = "POST";
  r.url = backend.url("/upload");
  r.multipart = {api::MultipartPart::text("kind", "mesh"),
                 api::MultipartPart::memory("meta", "meta.json", "application/json",
                                            std::make_shared<const std::string>("{\"a\":1}")),
                 api::MultipartPart::from_file("file", "mesh.bin", "application/octet-stream", file)};
  auto res = send(r);
  ASSERT_TRUE(res.ok()) << res.error;
  auto got = backend.requests("POST", "/upload").at(0);
  EXPECT_TRUE(got.header("content-type")->starts_with("multipart/form-data; boundary="));
  EXPECT_NE(got.body.find("name=\"kind\"\r\n\r\nmesh\r\n"), std::string::npos);
  EXPECT_NE(got.body.find("filename=\"meta.json\"\r\nContent-Type: application/json\r\n\r\n{\"a\":1}\r\n"),
            std::string::npos);
  EXPECT_NE(got.body.find("\r\n\r\n" + file_bytes + "\r\n"), std::string::npos) << "file bytes arrive unchanged";

  r.multipart = {api::MultipartPart::from_file("file", "x", "", env.root() / "missing.bin")};
  EXPECT_FALSE(send(r).ok());

  backend.route("GET", "/big", FakeResponse::text(200, std::string(5000, 'a')));
  api::HttpRequest big;
  big.url = backend.url("/big");
  big.max_body = 4096;
  auto capped = send(big);
  EXPECT_TRUE(capped.too_large);
  EXPECT_FALSE(capped.ok());
}

// A back end that never stops answering cannot fill the memory: a JSON answer
// is cut at the default cap (after its status: the answer could not be read).
TEST_F(HttpFixture, EveryAnswerHasACap) {
  std::atomic<std::size_t> sent{0};
  FakeResponse endless;
  endless.stream = [&sent](test::StreamWriter& w) {
    const std::string piece(1 << 20, ' ');
    while (sent < 2 * api::kDefaultMaxBody && w.send(piece)) sent += piece.size();
  };
  backend.route("GET", "/endless", endless);
  auto text = call_text(ApiCall("GET", "/endless", "조회").time_out(60s));
  EXPECT_EQ(text, std::string(api::kParseFailurePrefix) + "answer larger than " +
                      std::to_string(api::kDefaultMaxBody) + " bytes");
  EXPECT_LT(sent.load(), 2 * api::kDefaultMaxBody) << "the transfer stopped at the cap";
}

// Kept or handed to a reader, a body stops at its request's cap: a length
// announced above it is refused at the head, before any body byte; a body
// without one stops at the byte that passes it; a cap of 0 takes nothing.
TEST_F(HttpFixture, EveryBodyStopsAtItsCapKeptOrStreamed) {
  constexpr std::size_t kCap = std::size_t(8) << 20;
  const std::uint64_t kSlack = test::socket_buffer_slack();
  struct Case {
    const char* name;
    FakeResponse answer;
    std::size_t cap;
    bool too_large;  // else the whole body arrives
  };
  const std::vector<Case> cases = {
      {"announced above the cap", FakeResponse::declares(), kCap, true},
      {"announced above, cut short", FakeResponse::cut(kCap / 2), kCap, true},
      {"no length, endless", FakeResponse::endless(), kCap, true},
      {"no length, one byte over", FakeResponse::endless(kCap + 1), kCap, true},
      {"no length, exactly the cap", FakeResponse::endless(kCap), kCap, false},
      {"announced, exactly the cap", FakeResponse::text(200, std::string(kCap, 'a')), kCap, false},
      {"cap 0, one byte", FakeResponse::text(200, "x"), 0, true},
      {"cap 0, empty", FakeResponse::empty(200), 0, false},
  };
  for (const bool streamed : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.name) + (streamed ? ", streamed" : ", kept");
      auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
      auto answer = c.answer;
      backend.route("GET", "/body", answer.counted(sent));
      api::HttpRequest r;
      r.url = backend.url("/body");
      r.timeout = 60s;
      r.max_body = c.cap;
      std::uint64_t handed = 0;
      if (streamed)
        r.on_chunk = [&handed](std::string_view piece) {
          handed += piece.size();
          return true;
        };
      auto res = send(r);
      EXPECT_TRUE(res.got_head) << what;
      EXPECT_EQ(res.too_large, c.too_large) << what << ": " << res.error;
      EXPECT_LE(streamed ? handed : res.response.body.size(), c.cap) << what;
      if (c.too_large) {
        EXPECT_EQ(res.error, "answer larger than " + std::to_string(c.cap) + " bytes") << what;
        EXPECT_LT(sent->load(), c.cap + kSlack) << what << ": the rest was never read";
      } else {
        EXPECT_TRUE(res.ok()) << what << ": " << res.error;
        EXPECT_EQ(streamed ? handed : res.response.body.size(), c.answer.generated.value_or(c.answer.body.size()))
            << what;
      }
    }
  }

  // HEAD reads no body, whatever length the head announces.
  backend.route("HEAD", "/body", FakeResponse::declares());
  api::HttpRequest head;
  head.method = "HEAD";
  head.url = backend.url("/body");
  head.max_body = 16;
  auto res = send(head);
  EXPECT_TRUE(res.ok()) << res.error;
  EXPECT_FALSE(res.too_large);
}

}  // namespace
// A transfer still running when its runtime is torn down must not signal the
// destroyed context once the answer arrives.
TEST(HttpTeardown, AnswerAfterTheRuntimeIsGone) {
  FakeBackend backend;
  FakeResponse slow = FakeResponse::text(200, "late");
  slow.delay = 300ms;
  backend.route("GET", "/slow", slow);
  auto client = api::make_api_client(backend.base_url());
  for (int round = 0; round < 5; ++round) {
    auto rt = std::make_unique<Runtime>(1);
    auto http = client->http;
    api::HttpRequest r;
    r.method = "GET";
    r.url = backend.url("/slow");
    asio::co_spawn(rt->executor(), http->send(std::move(r)), asio::detached);
    ASSERT_TRUE(backend.wait_for_request("GET", "/slow", 5s, static_cast<std::size_t>(round + 1)));
    rt.reset();
    // Churn the heap so a write into the freed context would land on live data.
    std::vector<std::unique_ptr<std::string>> churn;
    for (int i = 0; i < 2000; ++i) churn.push_back(std::make_unique<std::string>(200, 'x'));
    std::this_thread::sleep_for(400ms);
  }
  // The engine still serves new runtimes afterwards.
  test::AppFixture app;
  backend.route("GET", "/quick", FakeResponse::text(200, "ok"));
  api::HttpRequest q;
  q.method = "GET";
  q.url = backend.url("/quick");
  auto res = app.run(client->http->send(std::move(q)));
  EXPECT_EQ(res.response.body, "ok");
}

}  // namespace vq
