/*
 * Holds the request steps that the control routes share, the health route and the assembled route
 * table. run_guards is the common entrance: it checks the bearer token, records the client's name,
 * takes a limiter permit and checks the sign-in, stopping at the first refusal. Handlers await it
 * before doing any work of their own.
 */
#include "mcp/control/routes.hpp"

#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vq::mcp_control {

namespace {

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// First header of that name (names match ignoring case), or nothing.
std::optional<std::string_view> first_header(const RequestHeaders& h, std::string_view name) {
  for (auto& f : h)
    if (text::iequals_ascii(f.name_string(), name)) return f.value();
  return std::nullopt;
}

// Needs the token but neither a permit nor a sign-in, so it still answers when the limiter is full
// and reports a missing sign-in as loggedIn false.
awaitable<ControlAnswer> handle_health_route(const ControlApiState& s, const RequestHeaders& h,
                                             const json::object&) {
  Permit none;
  auto guard_op = run_guards(s, h, false, false, none);
  if (auto refused = co_await std::move(guard_op)) co_return *refused;
  bool logged_in = false;
  if (s.services.access_token) {
    auto op = s.services.access_token();
    logged_in = (co_await std::move(op)).has_value();
  }
  // Scripts on for one platform already make mutationsEnabled true, in line with the tool gate,
  // where script permission covers mutating tools.
  bool scripts = s.gate->any();
  auto status_op = cad_status_snapshot(s);
  auto cad = co_await std::move(status_op);
  json::object answer{{"ok", true},
                      {"desktopVersion", s.desktop_version},
                      {"loggedIn", logged_in},
                      {"mutationsEnabled", s.mutations_enabled || scripts},
                      {"scriptsEnabled", scripts},
                      {"scriptsEnabledByPlatform", script_gate_json(*s.gate)},
                      {"cad", std::move(cad)}};
  co_return json_answer(200, answer);
}

}  // namespace

awaitable<json::value> cad_status_snapshot(const ControlApiState& s) {
  if (!s.services.list_clients) co_return json::object{};
  auto op = s.services.list_clients();
  co_return co_await std::move(op);
}

std::optional<ControlAnswer> check_control_bearer(const RequestHeaders& h, const std::string& token) {
  auto v = first_header(h, "authorization");
  constexpr std::string_view scheme = "Bearer ";
  // The order matters: the size subtraction cannot wrap once the scheme has matched, and
  // constant_time_equals below then gets two texts of equal length. The scheme is case-sensitive,
  // so "bearer" is refused.
  if (!v || !visible_ascii(*v) || v->substr(0, scheme.size()) != scheme || v->size() - scheme.size() != token.size())
    return build_control_error(401, "invalid_token");
  if (!crypto::constant_time_equals(v->substr(scheme.size()), token)) return build_control_error(401, "invalid_token");
  return std::nullopt;
}

// Lower-cases the trimmed value and drops what is not a letter, digit or hyphen: "My Client/1.2"
// becomes "myclient12". A control or non-ASCII character rejects the whole value.
std::optional<std::string> clean_mcp_client_name(std::string_view value) {
  if (!visible_ascii(value)) return std::nullopt;
  std::string lower = text::ascii_lower(text::trim(value));
  std::string kept;
  for (char c : lower) {
    // Counts kept characters, not read ones, so dropped characters do not use up the 32.
    if (kept.size() == 32) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') kept += c;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

void read_mcp_client_header(const RequestHeaders& h, McpLiveClients& live) {
  auto v = first_header(h, "x-velqor-mcp-client");
  if (!v) return;
  if (auto name = clean_mcp_client_name(*v)) live.record(*name);
}

awaitable<std::optional<ControlAnswer>> run_guards(const ControlApiState& s, const RequestHeaders& h, bool limited,
                                                   bool login, Permit& permit) {
  if (auto refused = check_control_bearer(h, s.token)) co_return refused;
  // Placed after the bearer check so that a caller without the token cannot add names to the live
  // map.
  read_mcp_client_header(h, *s.live);
  if (limited) {
    if (!s.limiter->try_acquire()) co_return build_control_error(429, "too_many_requests");
    permit = Permit(s.limiter.get());
  }
  if (login) {
    std::optional<std::string> token;
    if (s.services.access_token) {
      auto op = s.services.access_token();
      token = co_await std::move(op);
    }
    // Without an access_token service the token stays empty, which counts as not signed in. The
    // permit goes back at once, as no work follows.
    if (!token) {
      permit.reset();
      co_return build_control_error(401, "login_required");
    }
  }
  co_return std::nullopt;
}

// Built once, on first use, and constant from then on: find_control_route hands out pointers to
// its elements.
const std::vector<Route>& control_routes() {
  static const std::vector<Route> routes = [] {
    std::vector<Route> r;
    r.push_back(Route{http::verb::get, "/health", std::nullopt, handle_health_route});
    for (auto& x : cad_routes()) r.push_back(std::move(x));
    for (auto& x : vworld_routes()) r.push_back(std::move(x));
    return r;
  }();
  return routes;
}

}  // namespace vq::mcp_control
