/*
 * Signs a user in with Google through the system browser and turns the result into a session of
 * the app. run_google_desktop_sign_in drives the steps in order: client id from the back end,
 * loopback listener, browser, wait for the redirect, exchange of the code. The accept loop, the
 * connection handlers and the deadline share one CallbackWait on one strand; the first outcome
 * that counts is kept there and closes the listener. Answer bodies go through the redaction
 * helpers before they reach an error text or a log line.
 */
#include "auth/google_sign_in.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "auth/email_sign_in.hpp"
#include "auth/state.hpp"
#include "runtime/accept_backoff.hpp"
#include "runtime/waiting_pool.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

// Asio frees coroutine frames from its recycling allocator (aligned_alloc);
// GCC 12 takes the pairing for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vq::auth {

namespace {

using tcp = asio::ip::tcp;
// Most bytes one connection may buffer. A longer request line ends the read with not_found, and
// the bytes that fit are judged.
constexpr std::size_t kRequestCap = 8192;

constexpr std::string_view kNoClientId = "Google OAuth desktop client id가 서버에 설정되지 않았습니다.";
constexpr std::string_view kTimedOut = "Google 로그인 시간이 초과되었습니다.";
constexpr std::string_view kConfigReadFailure = "OAuth 설정 응답 읽기 실패: ";
constexpr std::string_view kExchangeReadFailure = "Google 로그인 응답 읽기 실패: ";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a+b%26c" gives "a b&c". An escape that is cut short or has a bad digit stays as written, so
// "50%" and "%zz" come out unchanged. Invalid UTF-8 is dealt with last, once the escapes of a
// multi-byte character have been joined.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return text::lossy_utf8(out);
}

// Path and query of "http://127.0.0.1" + target; nothing when it is no URL.
std::optional<std::pair<std::string, std::string>> parse_callback_target(const std::string& target) {
  // The handle and the parts are libcurl allocations to be freed here. The parts start as null,
  // which curl_free accepts, so one clean-up also serves a failed lookup.
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> out;
  std::string full = "http://127.0.0.1" + target;
  if (curl_url_set(u, CURLUPART_URL, full.c_str(), 0) == CURLUE_OK) {
    char* path = nullptr;
    char* query = nullptr;
    char* host = nullptr;
    // Without a decode flag the query comes back still percent-encoded, so a "%26" inside a value
    // is not taken for a separator when the caller splits at '&'.
    if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string q;
      if (curl_url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) q = query;
      out.emplace(path ? path : "/", q);
    }
    curl_free(path);
    curl_free(query);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

std::string callback_page(bool success) {
  auto page = success ? kGoogleSuccessPage : kGoogleFailurePage;
  return fmt::format(
      "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}",
      page.size(), page);
}

// "<label> 파싱 실패: <cause>; body=<body>", logged as well; a token
// endpoint's body never goes to the log, even redacted.
[[noreturn]] void parse_failure(std::string_view label, std::string_view cause, std::string_view body,
                                bool token_endpoint) {
  auto shown = response_body_for_log(body);
  if (token_endpoint) log::f("[auth][google] {} parse failed: {}", label, cause);
  else log::f("[auth][google] {} parse failed: {}; body={}", label, cause, api::body_for_log_line(shown));
  throw Error(fmt::format("{} 파싱 실패: {}; body={}", label, cause, shown));
}

json::value parse_config_answer(std::string_view body) {
  std::string err;
  auto v = json::try_parse(body, &err);
  if (!v) parse_failure("OAuth 설정 응답", err, body, false);
  return std::move(*v);
}

// parse_failure does not return, so no value is needed after the catch. The cause is copied out
// first because e ends with its handler.
AuthResponseDto parse_exchange_answer(std::string_view body) {
  std::string err;
  try {
    return read_auth_response(body);
  } catch (const std::exception& e) {
    err = e.what();
  }
  parse_failure("Google 로그인 응답", err, body, true);
}

struct FailureDetail {
  std::string text;
  bool whole_body = false;  // no message member: the answer's own text
};

// Takes the first of the three names that is present, even when its value is no string:
// {"message": 5, "error": "x"} falls back to the whole body and does not get to "error".
FailureDetail exchange_failure_detail(std::string_view body) {
  std::string source;
  bool chosen = false;
  if (auto v = json::try_parse(body); v && v->is_object()) {
    for (auto key : {"error_description", "message", "error"}) {
      if (auto* m = json::find(v->get_object(), key)) {
        if (m->is_string()) {
          source = std::string(m->get_string());
          chosen = true;
        }
        break;
      }
    }
  }
  if (!chosen) source = std::string(text::trim(body));
  if (source.empty()) return {"응답 본문 없음", false};
  return {std::string(text::cut_scalars(redact_token_text(source), 500)), !chosen};
}

awaitable<std::string> fetch_google_desktop_client_id(const api::ApiClient& api) {
  log::line("[auth][google] fetching desktop OAuth config");
  api::HttpRequest req;
  req.url = api.url("/auth/config");
  req.timeout = std::chrono::seconds(20);
  // The status before the body, whose read is its own failure.
  auto a = co_await api::read_answer(*api.http, std::move(req), api::kSendFailurePrefix, api::ReadBodies{true, false});
  if (!a.success()) throw Error(fmt::format("Google OAuth 설정 조회 실패 (HTTP {})", a.status()));
  if (a.body_failure) throw Error(std::string(kConfigReadFailure) + *a.body_failure);
  auto v = parse_config_answer(text::lossy_utf8(a.response.body));
  std::string id;
  if (v.is_object()) {
    auto& o = v.get_object();
    // The second spelling is looked up only when the first lookup finds nothing; a blank first one
    // leaves the id empty and ends in the error below.
    if (auto s = json::get_string(o, "googleOAuthDesktopClientId")) id = std::string(text::trim(*s));
    else if (auto s2 = json::get_string(o, "googleOauthDesktopClientId")) id = std::string(text::trim(*s2));
  }
  if (id.empty()) throw Error(std::string(kNoClientId));
  log::line("[auth][google] desktop OAuth config loaded");
  co_return id;
}

// The listener and what its connections found, shared by the accept loop,
// the connection handlers and the deadline on one strand. Connections that
// have not delivered their request line yet are the members of a bounded
// pool: the newest pushes the oldest out, so idle local peers can neither
// use the process's descriptors up nor keep the browser out.
struct CallbackWait {
  // The acceptor and the timer are built on the strand, so their handlers never run at the same
  // time and final and timed_out need no lock.
  explicit CallbackWait(asio::strand<asio::any_io_executor> s)
      : strand(s), acceptor(s), deadline(s), stop(std::make_shared<CancelSignal>(s)) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer deadline;
  std::shared_ptr<CancelSignal> stop;  // ends an accept back-off with the wait
  std::shared_ptr<WaitingPool> waiting = WaitingPool::make(kGoogleCallbackWaitingLimit);
  std::shared_ptr<log::Throttled> dropped_line = std::make_shared<log::Throttled>(
      "[auth][google] too many callback connections waiting for a request; dropping the oldest");
  std::optional<GoogleCallbackOutcome> final;
  bool timed_out = false;

  // Ends the wait: closing the acceptor completes a pending accept with an error, which wakes the
  // loop. The caller with a result sets final or timed_out first, since the loop reads them to
  // tell this end from a broken listener. It can run twice in one wait, as the loop calls it again
  // on its way out.
  void finish() {
    boost::system::error_code ec;
    acceptor.close(ec);
    deadline.cancel();
    stop->cancel();
  }
};

// One accepted connection, on the wait's strand, where the pool's drop closes it.
struct CallbackConn {
  explicit CallbackConn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  bool pushed_out = false;
};

// Reads one request line, answers with a page and settles the wait if the request was the
// redirect. It runs detached and may outlive the accept loop, so it owns its state text and shares
// the wait and the connection.
awaitable<void> serve_callback_connection(std::shared_ptr<CallbackWait> w, std::shared_ptr<CallbackConn> conn,
                                          WaitingPool::Member waiting, std::string state,
                                          std::chrono::milliseconds read_timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto& sock = conn->sock;
  std::string buf;
  asio::steady_timer limit(w->strand, read_timeout);
  // Read until the end of the request line (or the cap, the peer closing, or
  // the time limit), so a split line still arrives whole.
  auto read = asio::async_read_until(sock, asio::dynamic_buffer(buf, kRequestCap), '\n',
                                     asio::as_tuple(use_awaitable));
  // Whichever ends first cancels the other: index 0 is the read, index 1 the time limit. as_tuple
  // makes errors values, so neither throws here.
  auto outcome_of_read = co_await (std::move(read) || limit.async_wait(asio::as_tuple(use_awaitable)));
  // Pushed out of the pool meanwhile: the drop has closed the socket.
  if (conn->pushed_out) co_return;
  // The wait for the request is over, so the place is given back and a newer connection cannot
  // push this one out while its page is written.
  waiting.leave();
  if (outcome_of_read.index() == 0) {
    auto [ec, n] = std::get<0>(outcome_of_read);
    // A hard error with nothing received leaves nothing to judge, and the wait goes on. End of
    // stream, a full buffer or a cancelled read pass through, and whatever has arrived is judged
    // below.
    if (ec && ec != asio::error::eof && ec != asio::error::not_found && buf.empty() &&
        ec != asio::error::operation_aborted) {
      log::f("[auth][google] callback read failed: {}", ec.message());
      auto page = callback_page(false);
      boost::system::error_code wec;
      asio::write(sock, asio::buffer(page), wec);
      co_return;
    }
  }
  auto outcome = decide_google_callback(text::lossy_utf8(buf), state);
  auto page = callback_page(outcome.kind == GoogleCallbackOutcome::Code);
  // Sent before the outcome is stored, so the browser is answered before finish() lets the sign-in
  // go on. A failed write does not change the outcome.
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(page), asio::as_tuple(use_awaitable));
  (void)wec;
  (void)wn;
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  if (outcome.kind == GoogleCallbackOutcome::Ignored) {
    log::f("[auth][google] ignoring callback: {}", outcome.text);
    co_return;
  }
  // Another connection may have settled the wait while this one was writing; the first outcome
  // stands. An ignored request has already returned above and leaves the listener open.
  if (!w->final) {
    w->final = std::move(outcome);
    w->finish();
  }
}

// Accepts connections until one ends the wait; each is served on its own. An
// accept that fails for a passing reason (out of descriptors) is tried again
// after a growing pause; only a listener that is gone ends the wait.
awaitable<Result<std::string>> wait_for_google_callback(std::shared_ptr<CallbackWait> w, std::string state,
                                                        GoogleSignInLimits limits) {
  w->deadline.expires_after(limits.callback_timeout);
  w->deadline.async_wait([w](boost::system::error_code ec) {
    // finish() cancels the timer, which sets ec; the look at final covers a deadline that had
    // already expired when the outcome came in.
    if (ec || w->final) return;
    w->timed_out = true;
    w->finish();
  });
  AcceptBackoff backoff;
  for (;;) {
    auto [ec, sock] = co_await w->acceptor.async_accept(asio::as_tuple(use_awaitable));
    // Looked at before ec: after finish() has closed the acceptor, the accept error is the
    // expected end and must not be reported as a failed listener.
    if (w->final || w->timed_out) break;
    if (ec) {
      if (!accept_error_passes(ec.value())) {
        w->finish();
        co_return Failure{"OAuth 콜백 수신 실패: " + ec.message()};
      }
      log::f("[auth][google] callback accept error: {}", ec.message());
      if (!co_await backoff.wait(w->stop)) break;
      continue;
    }
    backoff.reset();
    auto conn = std::make_shared<CallbackConn>(std::move(sock));
    auto drop = drop_on_strand(conn, w->strand, w->dropped_line, [](CallbackConn& c) {
      boost::system::error_code ignored;
      c.sock.close(ignored);
    });
    // A request that has arrived is about to be read: pass that connection over.
    auto member = w->waiting->join(drop, [fd = conn->sock.native_handle()] { return socket_has_bytes(fd); });
    // Spawned, not awaited, so a silent peer holds up its own handler and not the next accept. The
    // pool membership moves into the handler, which gives it back.
    asio::co_spawn(w->strand,
                   serve_callback_connection(w, conn, std::move(member), state, limits.connection_read_timeout),
                   asio::detached);
  }
  // The exits through break meet here. A stored outcome decides; without one the wait is reported
  // as timed out.
  w->finish();
  if (w->final) {
    if (w->final->kind == GoogleCallbackOutcome::Code) co_return w->final->text;
    co_return Failure{w->final->text};
  }
  co_return Failure{std::string(kTimedOut)};
}

awaitable<json::value> exchange_google_code(AuthService& auth, App& app, std::string code, std::string verifier,
                                            std::string redirect_uri, bool remember) {
  // PKCE needs the verifier behind the challenge, and OAuth the same redirect address as in the
  // authorization request, to redeem the code.
  json::object body;
  body["code"] = code;
  body["codeVerifier"] = verifier;
  body["redirectUri"] = redirect_uri;
  api::HttpRequest req = api::json_request("POST", auth.api().url("/auth/google/desktop"), body);
  req.timeout = kSignInTimeout;
  auto a = co_await api::read_answer(*auth.api().http, std::move(req), api::kSendFailurePrefix);
  const long status = a.status();
  if (!a.success()) {
    // A body that broke off counts as empty.
    auto detail = exchange_failure_detail(text::lossy_utf8(a.response.body));
    if (detail.whole_body) log::f("[auth][google] backend login failed status={} (body not logged)", status);
    else log::f("[auth][google] backend login failed status={} detail={}", status, api::body_for_log_line(detail.text));
    throw Error(fmt::format("Google 로그인 실패 (HTTP {}): {}", status, detail.text));
  }
  if (a.body_failure) throw Error(std::string(kExchangeReadFailure) + *a.body_failure);
  auto answer = parse_exchange_answer(text::lossy_utf8(a.response.body));
  // The state is loaded from the service, so the session has to be saved first. A failed save
  // throws before the arrival and the event go out.
  if (auto err = co_await auth.save_auth_session(std::move(answer.tokens), std::move(answer.user), remember))
    throw Error(*err);
  auto state = co_await load_auth_state(auth);
  co_await tell_arrival(app, state);
  app.emit(kStateChangedEvent, state);
  co_return state;
}

}  // namespace

// "GET /oauth/google/callback?code=a&state=s HTTP/1.1" gives Code "a" when "s" is the expected
// state, and Ignored when it is not. The caller keeps listening after Ignored, while Code and
// Failed end the wait.
GoogleCallbackOutcome decide_google_callback(std::string_view request, std::string_view expected_state) {
  auto nl = request.find('\n');
  std::string_view line = request.substr(0, nl);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The second white-space separated word.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size()) {
      std::size_t k = i;
      if (!text::is_white_space(text::next_scalar(line, k))) break;
      i = k;
    }
    std::size_t start = i;
    while (i < line.size()) {
      std::size_t k = i;
      if (text::is_white_space(text::next_scalar(line, k))) break;
      i = k;
    }
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  std::string target = words.size() >= 2 ? std::string(words[1]) : std::string();
  // A line with fewer than two words gives an empty target; the bare address then has the path "/"
  // and is turned away as unexpected.
  auto parsed = parse_callback_target(target);
  if (!parsed) return {GoogleCallbackOutcome::Ignored, "invalid callback url"};
  if (parsed->first != kGoogleCallbackPath) return {GoogleCallbackOutcome::Ignored, "unexpected callback path"};
  std::optional<std::string> state, code, error;
  std::string_view q = parsed->second;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Split first and decoded after, so an encoded '&' or '=' stays inside its value.
    auto key = form_decode(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    // The first of repeated parameters counts: "state=a&state=b" is read as "a".
    if (key == "state" && !state) state = value;
    else if (key == "code" && !code) code = value;
    else if (key == "error" && !error) error = value;
  }
  // Checked before error and code, so a request without this attempt's state can neither fail the
  // sign-in nor supply a code.
  if (!state || *state != expected_state) return {GoogleCallbackOutcome::Ignored, "state mismatch"};
  if (error) return {GoogleCallbackOutcome::Failed, "Google 로그인이 취소되었거나 실패했습니다: " + *error};
  if (!code) return {GoogleCallbackOutcome::Failed, "Google 인증 code가 없습니다."};
  return {GoogleCallbackOutcome::Code, *code};
}

std::string google_authorization_url(std::string_view client_id, std::string_view redirect_uri,
                                     std::string_view state, std::string_view code_challenge) {
  return fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&state={}&code_challenge={}"
      "&code_challenge_method=S256",
      kGoogleAuthorizeEndpoint, url::form_encode(client_id), url::form_encode(redirect_uri),
      url::form_encode("openid email profile"), url::form_encode(state), url::form_encode(code_challenge));
}

// A UUID has 36 characters, 32 without its four hyphens, so two give 64, within the 43 to 128 that
// PKCE allows a verifier. State and verifier must come from separate calls, because the state is
// visible in the browser's URL.
std::string pkce_random_text() {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    auto u = crypto::uuid_v4();
    std::erase(u, '-');
    out += u;
  }
  return out;
}

// The hash is taken as 32 raw bytes, not as hexadecimal text; unpadded Base64 makes 43 characters
// of them.
std::string pkce_challenge(std::string_view verifier) {
  return base64::encode_url(crypto::sha256_raw(verifier), false);
}

namespace {

// A name ends at a character outside this set, so "access-token" is read as "access" and "token",
// and the second is recognised.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Compares the whole name without regard to ASCII case: "accessToken" matches, "tokenType" does
// not.
bool is_token_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"token",        "idtoken",      "id_token",     "accesstoken",
                                                "access_token", "refreshtoken", "refresh_token"};
  auto lower = text::ascii_lower(name);
  return std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames);
}

}  // namespace

// Works in place. A token-named member loses its value whatever the type, a nested object
// included; other values are searched further down.
void redact_token_fields(json::value& v) {
  if (v.is_array()) {
    for (auto& e : v.get_array()) redact_token_fields(e);
  } else if (v.is_object()) {
    for (auto& m : v.get_object()) {
      if (is_token_name(std::string_view(m.key().data(), m.key().size()))) m.value() = "<redacted>";
      else redact_token_fields(m.value());
    }
  }
}

// Copies the text and swaps out the value behind a token name: access_token=abc&x=1 becomes
// access_token=<redacted>&x=1.
std::string redact_token_text(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_name_char(s[i])) {
      out += s[i++];
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && is_name_char(s[i])) ++i;
    out.append(s, start, i - start);
    // The name is already copied and i stands right behind it. A continue from here on resumes at
    // that point, so the characters j has looked over are still copied.
    if (!is_token_name(s.substr(start, i - start))) continue;
    // `name": "v"`, `name=v`, `\"name\":\"v\"` and the like: the value goes,
    // up to its closing quote or the next separator, or to the end of a cut text.
    std::size_t j = i;
    while (j < s.size() && std::string_view("\"'\\ \t").find(s[j]) != std::string_view::npos) ++j;
    // A token name used as a plain word, as in "token expired", has no ':' or '=' behind it and is
    // left alone.
    if (j >= s.size() || (s[j] != ':' && s[j] != '=')) continue;
    ++j;
    while (j < s.size() && std::string_view(" \t\r\n\\").find(s[j]) != std::string_view::npos) ++j;
    if (j < s.size() && (s[j] == '{' || s[j] == '[')) continue;  // members inside are looked at one by one
    bool quoted = j < s.size() && (s[j] == '"' || s[j] == '\'');
    std::size_t value = quoted ? j + 1 : j;
    std::size_t end = value;
    // An unquoted value also ends at a separator. '<' is among the stops, so token=<redacted>
    // counts as empty and is not replaced a second time.
    std::string_view stops = quoted ? "\"'\\" : "\"'\\,&;}] \t\r\n<";
    while (end < s.size() && stops.find(s[end]) == std::string_view::npos) ++end;
    if (end == value) continue;
    out.append(s, i, value - i);
    out += "<redacted>";
    i = end;
  }
  return out;
}

// Parsed JSON is redacted by member first, which replaces even a whole object under a token name;
// the text pass alone would only look inside its braces.
std::string response_body_for_log(std::string_view body) {
  std::string out;
  if (auto v = json::try_parse(body)) {
    redact_token_fields(*v);
    out = json::write(*v);
  } else {
    out = std::string(text::trim(body));
  }
  // The text as well: a cut or broken answer, or a token inside a string.
  return std::string(text::cut_scalars(redact_token_text(out), 1000));
}

awaitable<json::value> run_google_desktop_sign_in(std::shared_ptr<AuthService> auth, AppPtr app,
                                                  std::shared_ptr<platform::Opener> opener, bool remember,
                                                  GoogleSignInLimits limits) {
  log::line("[auth][google] starting desktop OAuth");
  auto client_id = co_await fetch_google_desktop_client_id(auth->api());
  const auto state = pkce_random_text();
  const auto verifier = pkce_random_text();
  const auto challenge = pkce_challenge(verifier);

  auto w = std::make_shared<CallbackWait>(asio::make_strand(co_await asio::this_coro::executor));
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, and the loopback address accepts connections from
  // this machine only.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  w->acceptor.open(ep.protocol(), ec);
  if (!ec) w->acceptor.bind(ep, ec);
  if (!ec) w->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw Error("OAuth 콜백 서버 시작 실패: " + ec.message());
  // A browser sends its request as soon as it connects; silent peers wait in
  // the kernel meanwhile, holding none of our descriptors.
  accept_after_first_bytes(w->acceptor.native_handle(), limits.first_bytes_wait);
  // The port is known only after the bind and the redirect address needs it, so the listener has
  // to stand before the URL is built.
  auto local = w->acceptor.local_endpoint(ec);
  if (ec) {
    w->finish();
    throw Error("OAuth 콜백 주소 확인 실패: " + ec.message());
  }
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", local.port(), kGoogleCallbackPath);
  log::f("[auth][google] callback listening on {}", redirect_uri);

  const std::string url = google_authorization_url(client_id, redirect_uri, state, challenge);
  // Gives the failure back as text, so that the listener can be closed before the error is thrown.
  auto open = [opener, url]() -> std::optional<std::string> {
    try {
      opener->open_url(url);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  if (auto err = co_await run_blocking(open)) {
    w->finish();
    throw Error("Google 로그인 창 열기 실패: " + *err);
  }

  // Spawned on the wait's strand, where the handlers and the deadline run as well; the time for
  // the user starts here, with the browser already open.
  auto code = co_await asio::co_spawn(w->strand, wait_for_google_callback(w, state, limits), use_awaitable);
  if (!code.ok()) throw Error(code.error());
  co_return co_await exchange_google_code(*auth, *app, code.value(), verifier, redirect_uri, remember);
}

}  // namespace vq::auth
