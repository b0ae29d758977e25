/*
 * Sends requests to the desktop's local control API and sorts the replies into JSON or a typed
 * failure. For each request the descriptor file is located and read again, so a new endpoint or
 * token is picked up without a restart. Its contents are checked, turned into a loopback HTTP
 * call, and the reply is mapped by status and body. The client name is process-wide state: the
 * first one given stays and goes out as a header on later calls.
 */
#include "mcp/stdio/control_client.hpp"

#include <atomic>
#include <mutex>

#include "api/http.hpp"
#include "api/loopback_http.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::mcp_stdio {

namespace {

constexpr const char* kPathRefused = "허용되지 않은 VELQOR Studio 제어 API 경로입니다: ";
constexpr const char* kNoAppData = "APPDATA 환경변수가 없어 VELQOR Studio 제어 서술자 위치를 찾을 수 없습니다.";
constexpr const char* kNotRunning = "VELQOR Studio가 실행 중이 아닙니다. Studio를 실행하고 로그인한 뒤 다시 시도하세요.";
constexpr const char* kBadDescriptor = "VELQOR Studio 제어 서술자 형식이 올바르지 않습니다.";
constexpr const char* kBadVersion = "지원하지 않는 VELQOR Studio 제어 서술자 버전입니다.";
constexpr const char* kBadEndpoint = "VELQOR Studio 제어 endpoint 형식이 올바르지 않습니다.";
constexpr const char* kNotLocal = "VELQOR Studio 제어 endpoint는 로컬 HTTP 주소여야 합니다.";
constexpr const char* kBadToken = "VELQOR Studio 제어 토큰 형식이 올바르지 않습니다.";
constexpr const char* kToolTimeout =
    "CAD 도구의 최종 결과를 확인하지 못했습니다. 작업이 반영됐을 수 있으므로 자동 재시도하지 마세요.";
constexpr const char* kUnreachable =
    "VELQOR Studio 제어 API에 연결하지 못했습니다. Studio 실행·로그인 상태를 확인하세요.";
constexpr const char* kLoginRequired = "VELQOR Studio에 로그인이 필요합니다. Studio에서 로그인한 뒤 다시 시도하세요.";
constexpr const char* kOutcomeUnknown = "CAD 도구의 최종 결과를 확인할 수 없습니다.";

// Guards g_client_name, where empty means that no client has been named yet.
std::mutex g_name_mutex;
std::string g_client_name;

ControlFailure fail(ControlFailureKind k, std::string m) { return ControlFailure{k, std::move(m)}; }

// The cast matters: std::isxdigit is undefined for negative char values.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Hyphenated UUID text of either case whose version nibble is 4.
bool is_uuid_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  // Index 14 opens the third group, after 8 digits, a dash, 4 digits and a dash.
  return s[14] == '4';
}

struct Descriptor {
  std::string endpoint;
  std::string token;
};

std::variant<Descriptor, ControlFailure> parse_descriptor(std::string_view bytes) {
  std::optional<json::value> v;
  if (text::is_valid_utf8(bytes)) v = json::try_parse(bytes);
  // Repeated keys are refused, since which endpoint or token wins would otherwise depend on the
  // parser.
  if (!v || !v->is_object() || json::find_duplicate_key(bytes))
    return fail(ControlFailureKind::Unavailable, kBadDescriptor);
  const auto& o = v->as_object();
  auto* endpoint = json::find(o, "endpoint");
  auto* token = json::find(o, "token");
  if (!endpoint || !endpoint->is_string() || !token || !token->is_string())
    return fail(ControlFailureKind::Unavailable, kBadDescriptor);
  // A missing version is accepted. A present one must be a non-negative integer: -1 or "1" is a
  // malformed descriptor, while 2 is an unsupported version.
  if (auto* sv = json::find(o, "schemaVersion")) {
    bool is_unsigned = sv->is_uint64() || (sv->is_int64() && sv->as_int64() >= 0);
    if (!is_unsigned) return fail(ControlFailureKind::Unavailable, kBadDescriptor);
    auto n = sv->is_uint64() ? sv->as_uint64() : static_cast<std::uint64_t>(sv->as_int64());
    if (n != 1) return fail(ControlFailureKind::Unavailable, kBadVersion);
  }
  return Descriptor{std::string(endpoint->as_string()), std::string(token->as_string())};
}

// The request URL: the checked endpoint with its path replaced.
std::variant<std::string, ControlFailure> request_url(std::string_view endpoint, std::string_view path) {
  auto u = url::parse(endpoint);
  if (!u) return fail(ControlFailureKind::Unavailable, kBadEndpoint);
  // The call carries the control token, so only a plain loopback address is taken. A path of "/"
  // is allowed because it gets replaced, not extended: "/health" never becomes "//health".
  if (u->scheme != "http" || !url::is_loopback_host(u->host) || u->has_userinfo ||
      !(u->path.empty() || u->path == "/") || u->query || u->fragment)
    return fail(ControlFailureKind::Unavailable, kNotLocal);
  std::string out = "http://" + u->host;
  if (u->port) out += ":" + std::to_string(*u->port);
  out += path;
  return out;
}

// An empty body counts as {} and text that is not JSON as {"raw": text}, so a 2xx with either
// still succeeds. The login and unknown-outcome cases must be tested before the general status
// check, which would report them as plain request failures.
ControlOutcome classify(long status, const std::string& body) {
  json::value v;
  if (body.empty()) {
    v = json::object{};
  } else if (auto parsed = json::try_parse(body)) {
    v = std::move(*parsed);
  } else {
    v = json::object{{"raw", text::lossy_utf8(body)}};
  }
  const json::object* o = v.if_object();
  auto text_member = [&](std::string_view k) -> std::optional<std::string> {
    if (!o) return std::nullopt;
    if (auto s = json::get_string(*o, k)) return std::string(*s);
    return std::nullopt;
  };
  if (status == 401 && text_member("error") == std::optional<std::string>("login_required"))
    return fail(ControlFailureKind::LoginRequired, kLoginRequired);
  // get_bool yields an optional, so a missing "retryable" does not equal false; only an explicit
  // false marks the outcome as unknown.
  if (status == 409 && o &&
      (text_member("code") == std::optional<std::string>("OUTCOME_UNKNOWN") || json::get_bool(*o, "retryable") == false))
    return fail(ControlFailureKind::OutcomeUnknown, text_member("error").value_or(kOutcomeUnknown));
  if (status >= 200 && status <= 299) return v;
  return fail(ControlFailureKind::RequestFailed, "VELQOR Studio 제어 API 오류 " + std::to_string(status) + ": " +
                                                     text_member("error").value_or("알 수 없는 제어 API 오류"));
}

ControlOutcome map_reply(const api::HttpResult& r, const std::string& path) {
  if (r.ok()) return classify(r.response.status, r.response.body);
  // The limit in this message is typed by hand, while kControlResponseLimit sets the real cap in
  // build_call; change both together.
  if (r.too_large)
    return fail(ControlFailureKind::ResponseTooLarge, "VELQOR Studio 제어 API 응답이 33554432 bytes 제한을 초과했습니다.");
  if (!r.got_head) {
    // The tool may already have run when the wait ends, so this must not look like an unreachable
    // server that invites a retry.
    if (r.timed_out && path == "/cad/execute-tool") return fail(ControlFailureKind::OutcomeUnknown, kToolTimeout);
    return fail(ControlFailureKind::Unavailable, kUnreachable);
  }
  return fail(ControlFailureKind::RequestFailed, "VELQOR Studio 제어 API 응답 읽기 실패: " + r.error);
}

}  // namespace

// Doubles as the list of permitted paths: nullopt means refused. Matching is exact, so "/health/"
// is not accepted.
std::optional<std::chrono::milliseconds> control_path_timeout(std::string_view path) {
  using std::chrono::seconds;
  if (path == "/health" || path == "/cad/status") return seconds(15);
  if (path == "/cad/execute-tool") return seconds(780);
  if (path == "/cad/request-data") return seconds(45);
  return std::nullopt;
}

namespace {

// Steps before the descriptor is read: the path and the descriptor location.
std::variant<std::filesystem::path, ControlFailure> descriptor_location(const std::string& path) {
  // Refuses an unlisted path before any file is touched; build_call depends on this.
  if (!control_path_timeout(path)) return fail(ControlFailureKind::RequestFailed, kPathRefused + path);
  // Linux layer: the default location is the studio data folder, found the way
  // the desktop finds it, so both sides agree without APPDATA.
  if (auto over = fs::env("VELQOR_MCP_CONTROL_DESCRIPTOR"); over && !over->empty()) return std::filesystem::path(*over);
  if (auto dir = fs::studio_data_dir()) return *dir / "mcp-control.json";
  return fail(ControlFailureKind::Unavailable, kNoAppData);
}

// Steps from the descriptor's bytes to the HTTP request.
std::variant<api::HttpRequest, ControlFailure> build_call(const ControlRequest& req,
                                                            const std::optional<std::string>& bytes) {
  // No bytes means the file is absent or could not be read; both are reported as the desktop not
  // running.
  if (!bytes) return fail(ControlFailureKind::Unavailable, kNotRunning);
  auto desc = parse_descriptor(*bytes);
  if (auto* f = std::get_if<ControlFailure>(&desc)) return *f;
  auto& d = std::get<Descriptor>(desc);
  auto target = request_url(d.endpoint, req.path);
  if (auto* f = std::get_if<ControlFailure>(&target)) return *f;
  if (!is_uuid_v4(d.token)) return fail(ControlFailureKind::Unavailable, kBadToken);

  api::HttpRequest call;
  call.method = req.method == ControlMethod::Get ? "GET" : "POST";
  call.url = std::get<std::string>(target);
  // The dereference relies on descriptor_location having refused paths without a timeout.
  call.timeout = *control_path_timeout(req.path);
  call.max_body = kControlResponseLimit;
  call.bearer = d.token;
  if (auto name = mcp_client_name(); !name.empty()) call.headers.emplace_back("X-Velqor-Mcp-Client", name);
  if (req.body) {
    std::string body = json::write(*req.body);
    // Measured on the serialized text, since that is what gets sent; a body of exactly the limit
    // passes.
    if (body.size() > kControlRequestLimit)
      return fail(ControlFailureKind::RequestFailed, "VELQOR Studio 제어 API 요청이 2097152 bytes 제한을 초과했습니다.");
    call.content_type = "application/json";
    call.body = std::move(body);
  }
  return call;
}

}  // namespace

// Takes the request by value, so its path is still there for map_reply after the suspensions.
awaitable<ControlOutcome> control_request(ControlRequest req) {
  auto location = descriptor_location(req.path);
  if (auto* f = std::get_if<ControlFailure>(&location)) co_return *f;
  // Awaited operations are made in statements of their own: GCC 12 may
  // destroy the temporaries of a co_await expression twice.
  auto read_job = [p = std::get<std::filesystem::path>(location)]() -> std::optional<std::string> {
    // Any read error becomes an empty result, which build_call turns into a ControlFailure instead
    // of an exception.
    try {
      return fs::read_file_capped(p, 1 << 20);
    } catch (...) {
      return std::nullopt;
    }
  };
  auto bytes = co_await run_blocking(read_job);
  auto call = build_call(req, bytes);
  if (auto* f = std::get_if<ControlFailure>(&call)) co_return *f;
  // A connection of its own, closed with the answer: nothing carries over
  // between requests.
  auto send_op = api::send_loopback(std::get<api::HttpRequest>(std::move(call)));
  auto reply = co_await std::move(send_op);
  co_return map_reply(reply, req.path);
}

// Yields a short tag fit for a header value: "My Editor 2.0!" becomes "myeditor20". The cap of 32
// counts kept characters, not input, and the result is never empty.
std::string derive_mcp_client_name(std::string_view name) {
  std::string lower = text::ascii_lower(text::trim(name));
  if (lower.find("claude") != std::string::npos) return "claude-code";
  if (lower.find("codex") != std::string::npos) return "codex";
  std::string kept;
  for (char c : lower) {
    if (kept.size() == 32) break;
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) kept += c;
  }
  return kept.empty() ? "unknown" : kept;
}

void mcp_client_identity(std::string_view name) {
  auto derived = derive_mcp_client_name(name);
  std::lock_guard l(g_name_mutex);
  // Derived names are never empty, so the first call settles the name and later ones change
  // nothing.
  if (g_client_name.empty()) g_client_name = std::move(derived);
}

std::string mcp_client_name() {
  std::lock_guard l(g_name_mutex);
  return g_client_name;
}

// Call it after mcp_client_identity, or the request goes out without the client header. The
// outcome is dropped, so a desktop that is not running causes no error here.
void announce_mcp_client(asio::any_io_executor ex) {
  spawn(
      ex,
      []() -> awaitable<void> {
        auto op = control_request(ControlRequest{ControlMethod::Get, "/health", std::nullopt});
        co_await std::move(op);
      },
      "[velqor-cad-mcp]");
}

}  // namespace vq::mcp_stdio
