#pragma once
// The route table of the control API and the request steps the routes share.
#include <boost/beast/http.hpp>

#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "mcp/control/server.hpp"

namespace vq::mcp_control {

namespace http = boost::beast::http;
using RequestHeaders = http::request_header<>;

// One member of a route's JSON body record.
struct BodyField {
  enum Kind { Text, Any, Number, U32 } kind;
  const char* name;
  bool required;
};

struct BodyRecord {
  const char* type_name;  // as the JSON reader names it ("struct ExecuteToolBody")
  std::vector<BodyField> fields;
};

using RouteHandler =
    std::function<awaitable<ControlAnswer>(const ControlApiState&, const RequestHeaders&, const json::object&)>;

// A handler gets the body's record: the record's own members only. Without a
// valid token, a member's object or array arrives empty (the body is checked
// without building it), so a handler reads those only after its token check.
struct Route {
  http::verb method;
  const char* path;
  std::optional<BodyRecord> body;  // POST routes
  RouteHandler handler;
};

const std::vector<Route>& control_routes();

// The route a request head names, or the answer that refuses it (404, 405,
// or 415 for a body route without a JSON content type).
std::variant<const Route*, ControlAnswer> find_control_route(const RequestHeaders& head);
// Reads the body into the route's record (its refusal on failure) and runs
// the route.
awaitable<ControlAnswer> run_control_route(const ControlApiState& s, const Route& route, const RequestHeaders& head,
                                           std::string_view body);

// Shared steps; each gives the refusal answer or nothing.
std::optional<ControlAnswer> check_control_bearer(const RequestHeaders& h, const std::string& token);
void read_mcp_client_header(const RequestHeaders& h, McpLiveClients& live);
// The client name a header value records, or nothing.
std::optional<std::string> clean_mcp_client_name(std::string_view value);

// Bearer check, client record, a limiter permit (when limited) and the sign-in
// check (when required), in that order. The permit is handed back through
// `permit` and held by the caller until its answer is made.
awaitable<std::optional<ControlAnswer>> run_guards(const ControlApiState& s, const RequestHeaders& h, bool limited,
                                                   bool login, Permit& permit);

// The bridge status as /cad/status and /health report it.
awaitable<json::value> cad_status_snapshot(const ControlApiState& s);

// Route bodies of the CAD routes and the relay routes.
std::vector<Route> cad_routes();
std::vector<Route> vworld_routes();

// The relay origin from VELQOR_VWORLD_RELAY_URL, or the built-in one.
std::string vworld_relay_origin();

// The tool gate: nothing when allowed, else its 403 answer.
std::optional<ControlAnswer> check_tool_capability_gate(std::string_view platform, std::string_view tool,
                                                        bool mutations_allowed, bool scripts_allowed);
ControlAnswer map_cad_bridge_error(const std::string& text);

}  // namespace vq::mcp_control
