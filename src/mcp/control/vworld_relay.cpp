/*
 * Answers two local map routes by forwarding them to a remote relay. A handler checks the body's
 * fields, builds a fresh JSON object from them and hands it to one shared sender. The sender
 * checks the control token, takes a limiter slot, fetches the user's access token and posts to the
 * configured origin. The relay's reply, or the failure to get one, is then turned into a control
 * API answer.
 */
#include <cmath>

#include "api/http.hpp"
#include "mcp/control/routes.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::mcp_control {

namespace {

constexpr std::string_view kMakerDomain = "velqor.studio";
constexpr const char* kBuiltInRelayOrigin = "https://vworld-relay.velqor.studio";
constexpr auto kRelayTimeout = std::chrono::seconds(150);
constexpr std::size_t kRelayAnswerLimit = 33554432;

// A path of "/x//" becomes "/x" and "/" becomes empty, so an upstream path that starts with a
// slash can be appended directly.
std::string without_trailing_slashes(std::string_view v) {
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

// The origin (with any path prefix) rebuilt from the parsed parts, so the
// check and the request read the same address.
std::optional<std::string> accepted_origin(const std::string& value) {
  // The match is case-sensitive, so a scheme in capitals is refused.
  bool https = value.rfind("https://", 0) == 0;
  bool http = !https && value.rfind("http://", 0) == 0;
  if (!https && !http) return std::nullopt;
  auto u = url::parse(value);
  if (!u || u->query || u->fragment) return std::nullopt;
  if (https) {
    // Accepts the domain itself or a subdomain. The dot in the compared suffix keeps out hosts
    // that merely end in the same letters, and the size test keeps the subtraction from wrapping.
    bool ok = u->host == kMakerDomain || (u->host.size() > kMakerDomain.size() + 1 &&
                                           u->host.compare(u->host.size() - kMakerDomain.size() - 1,
                                                           std::string::npos, "." + std::string(kMakerDomain)) == 0);
    if (!ok) return std::nullopt;
  } else if (u->host != "127.0.0.1" && u->host != "localhost") {
    return std::nullopt;
  }
  // Only scheme, host, port and path are copied, so a user name in the setting does not reach the
  // request URL.
  std::string out = u->scheme + "://" + u->host;
  if (u->port) out += ":" + std::to_string(*u->port);
  out += without_trailing_slashes(u->path);
  return out;
}

// The value for the log line: a user name or password is never written.
std::string loggable(const std::string& value) {
  auto scheme_end = value.find("://");
  if (scheme_end == std::string::npos) return value;
  auto rest_start = scheme_end + 3;
  auto at = value.find('@', rest_start);
  auto slash = value.find('/', rest_start);
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return value;
  return value.substr(0, rest_start) + value.substr(at + 1);
}

}  // namespace

// An unset, blank or non-UTF-8 setting falls back silently, a refused one with a log line. The
// sender calls this for each request it forwards, so that line can repeat.
std::string vworld_relay_origin() {
  auto v = fs::env("VELQOR_VWORLD_RELAY_URL");
  if (!v || !text::is_valid_utf8(*v)) return kBuiltInRelayOrigin;
  auto value = without_trailing_slashes(text::trim(*v));
  if (value.empty()) return kBuiltInRelayOrigin;
  if (auto o = accepted_origin(value)) return *o;
  log::line("[mcp-control] VELQOR_VWORLD_RELAY_URL 거부(허용: https://*." + std::string(kMakerDomain) +
            " 또는 http://127.0.0.1 loopback): " + loggable(value));
  return kBuiltInRelayOrigin;
}

namespace {

std::variant<std::string, ControlAnswer> validate_relay_address(std::string_view address) {
  auto t = text::trim(address);
  // Counts characters, not bytes, after trimming: 200 Hangul syllables pass although they take 600
  // bytes in UTF-8.
  auto n = text::scalar_count(t);
  if (n < 2 || n > 200) return bad_request_error("invalid address");
  return std::string(t);
}

std::variant<double, ControlAnswer> read_radius(const json::object& body) {
  auto r = json::get_number(body, "radius");
  double radius = r.value_or(500.0);
  if (!std::isfinite(radius) || radius <= 0) return bad_request_error("invalid radius");
  return radius;
}

// A client that cannot be built becomes null, which the sender answers with 500 instead of letting
// the exception leave the route. With redirects off, the origin that was checked is the one that
// gets called.
std::shared_ptr<api::HttpClient> make_relay_client() {
  try {
    return api::HttpClient::make(false);  // redirects are not followed
  } catch (...) {
    return nullptr;
  }
}

// Without a response head the answer is 504 or 502. A body that broke off or is not JSON gives 502
// relay_bad_response, whatever the relay's status was. Any 2xx becomes 200, and other statuses
// pass through with the relay's "detail" as the error code: 403 with {"detail":"quota"} stays 403
// "quota".
ControlAnswer relay_answer(const api::HttpResult& r) {
  if (!r.ok() && !r.got_head)
    return build_control_error(r.timed_out ? 504 : 502, r.timed_out ? "relay_timeout" : "relay_unreachable");
  std::optional<json::value> value;
  if (r.ok()) value = json::try_parse(r.response.body);
  if (!value) return build_control_error(502, "relay_bad_response");
  long status = r.response.status;
  if (status >= 200 && status <= 299) return json_answer(200, *value);
  std::string error = "relay_error";
  if (auto* o = value->if_object())
    if (auto d = json::get_string(*o, "detail")) error = std::string(*d);
  return build_control_error(status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 502u, error);
}

awaitable<ControlAnswer> send_vworld_relay_request(const ControlApiState& s, const RequestHeaders& h,
                                                   std::string upstream_path, json::object relay_body) {
  if (auto refused = check_control_bearer(h, s.token)) co_return *refused;
  // Comes after the token check, so a refused caller is not recorded as a live client.
  read_mcp_client_header(h, *s.live);
  if (!s.limiter->try_acquire()) co_return build_control_error(429, "too_many_requests");
  // Lives until the coroutine ends, so the slot stays taken during the relay call. Nothing may
  // return between the acquire and this line.
  Permit permit(s.limiter.get());
  std::optional<std::string> token;
  if (s.services.access_token) {
    auto op = s.services.access_token();
    token = co_await std::move(op);
  }
  // Empty both when no sign-in service is bound and when the service has no valid token.
  if (!token) co_return build_control_error(401, "login_required");
  auto client = make_relay_client();
  if (!client) co_return build_control_error(500, "relay_client_error");
  api::HttpRequest req;
  req.method = "POST";
  req.url = vworld_relay_origin() + upstream_path;
  // The relay gets the signed-in user's token; the control token s.token only admits the local
  // caller.
  req.bearer = *token;
  req.body = json::write(relay_body);
  req.content_type = "application/json";
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRelayTimeout);
  req.max_body = kRelayAnswerLimit;
  auto op = client->send(std::move(req));
  auto result = co_await std::move(op);
  co_return relay_answer(result);
}

awaitable<ControlAnswer> handle_vworld_imagery_route(const ControlApiState& s, const RequestHeaders& h,
                                                     const json::object& body) {
  // Dereferenced without a test: this relies on the route table marking address as required.
  auto address = validate_relay_address(*json::get_string(body, "address"));
  if (auto* a = std::get_if<ControlAnswer>(&address)) co_return *a;
  auto radius = read_radius(body);
  if (auto* a = std::get_if<ControlAnswer>(&radius)) co_return *a;
  std::string style = "photo";
  if (auto st = json::get_string(body, "style")) style = std::string(*st);
  if (style != "photo" && style != "photo-hybrid") co_return bad_request_error("invalid style");
  std::uint64_t pixels = 2048;
  // Absent or null keeps 2048. A negative value would wrap to a huge unsigned one and fail the
  // range check below.
  if (auto* p = json::find(body, "pixels"); p && !p->is_null())
    pixels = p->is_uint64() ? p->as_uint64() : static_cast<std::uint64_t>(p->as_int64());
  if (pixels < 256 || pixels > 2048) co_return bad_request_error("invalid pixels");
  // Built anew, so the relay sees the trimmed address and the filled-in defaults, and other
  // members of the body are not forwarded.
  json::object relay{{"address", std::get<std::string>(address)},
                     {"radius", std::get<double>(radius)},
                     {"style", style},
                     {"pixels", pixels}};
  auto op = send_vworld_relay_request(s, h, "/v1/imagery", std::move(relay));
  co_return co_await std::move(op);
}

awaitable<ControlAnswer> handle_vworld_cadastral_route(const ControlApiState& s, const RequestHeaders& h,
                                                       const json::object& body) {
  auto address = validate_relay_address(*json::get_string(body, "address"));
  if (auto* a = std::get_if<ControlAnswer>(&address)) co_return *a;
  auto radius = read_radius(body);
  if (auto* a = std::get_if<ControlAnswer>(&radius)) co_return *a;
  json::object relay{{"address", std::get<std::string>(address)}, {"radius", std::get<double>(radius)}};
  auto op = send_vworld_relay_request(s, h, "/v1/cadastral", std::move(relay));
  co_return co_await std::move(op);
}

}  // namespace

// The keys and required flags here must agree with the handlers, which read address
// unconditionally and supply defaults for the rest.
std::vector<Route> vworld_routes() {
  std::vector<Route> r;
  r.push_back(Route{http::verb::post, "/vworld/cadastral",
                    BodyRecord{"struct VworldCadastralBody",
                               {{BodyField::Text, "address", true}, {BodyField::Number, "radius", false}}},
                    handle_vworld_cadastral_route});
  r.push_back(Route{http::verb::post, "/vworld/imagery",
                    BodyRecord{"struct VworldImageryBody",
                               {{BodyField::Text, "address", true},
                                {BodyField::Number, "radius", false},
                                {BodyField::Text, "style", false},
                                {BodyField::U32, "pixels", false}}},
                    handle_vworld_imagery_route});
  return r;
}

}  // namespace vq::mcp_control
