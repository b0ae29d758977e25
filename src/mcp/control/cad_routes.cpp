/*
 * Serves the CAD routes of the control API and decides which tools a caller may run. Each handler
 * runs the shared guards first, then checks the body's fields, and only then calls a bridge
 * service through ControlApiState, turning a returned error text into an error answer. Tool
 * execution also passes a capability gate, which sorts the tool into read-only, mutating or script
 * before anything reaches the bridge. cad_routes hands the handlers to the route table together
 * with the body records they rely on.
 */
#include "cad/platform.hpp"
#include "cad/requests.hpp"
#include "agent/tool_catalog.hpp"
#include "mcp/control/routes.hpp"
#include "util/text.hpp"

namespace vq::mcp_control {

namespace {

constexpr auto kToolTimeout = std::chrono::seconds(120);
constexpr std::string_view kReadOnlyPrefixes[] = {"analyze-", "capture-", "get-",       "list-",
                                                  "measure-", "query-",   "summarize-"};

// The platform exactly as one of the six lower-case names, or its 400 answer.
std::variant<cad::CadPlatform, ControlAnswer> read_platform(const json::object& body) {
  // The dereference needs the route's record to list platform as a required Text member:
  // decode_body then refuses a missing, null or non-string value before the handler runs.
  auto p = std::string(*json::get_string(body, "platform"));
  if (auto platform = cad::parse_cad_platform(p)) return *platform;
  return bad_request_error("unknown platform: " + p);
}

// An absent or null clientId passes through as an empty optional, which the validator judges too;
// only a rejected value becomes a 400.
std::variant<std::optional<std::string>, ControlAnswer> read_client_id(const json::object& body) {
  std::optional<std::string> given;
  if (auto c = json::get_string(body, "clientId")) given = std::string(*c);
  auto id = cad::validate_optional_cad_identifier(given, cad::kInvalidClientId);
  if (!id) return bad_request_error(id.error().text);
  return *id;
}

awaitable<ControlAnswer> handle_cad_status_route(const ControlApiState& s, const RequestHeaders& h,
                                                 const json::object&) {
  // Declared in the handler's own frame so that the limiter slot stays taken across the awaits
  // below, until the answer is made.
  Permit permit;
  auto guard_op = run_guards(s, h, true, true, permit);
  if (auto refused = co_await std::move(guard_op)) co_return *refused;
  auto op = cad_status_snapshot(s);
  co_return json_answer(200, co_await std::move(op));
}

awaitable<ControlAnswer> handle_request_data_route(const ControlApiState& s, const RequestHeaders& h,
                                                   const json::object& body) {
  Permit permit;
  auto guard_op = run_guards(s, h, true, true, permit);
  if (auto refused = co_await std::move(guard_op)) co_return *refused;
  auto platform = read_platform(body);
  if (auto* a = std::get_if<ControlAnswer>(&platform)) co_return *a;
  auto given = json::get_string(body, "scope");
  // A missing scope counts as "currentView" and takes the same two checks as a given one: first as
  // an identifier, then as a known request scope.
  auto scope = cad::validate_cad_identifier(given ? *given : "currentView", 64, cad::kInvalidRequestScope);
  if (!scope) co_return bad_request_error(scope.error().text);
  scope = cad::parse_request_scope(*scope);
  if (!scope) co_return bad_request_error(scope.error().text);
  auto client = read_client_id(body);
  if (auto* a = std::get_if<ControlAnswer>(&client)) co_return *a;
  auto op = s.services.request_data(std::string(cad::cad_platform_name(std::get<cad::CadPlatform>(platform))),
                                    std::get<std::optional<std::string>>(client), *scope);
  auto result = co_await std::move(op);
  // The service gives either an error text or a JSON value. An error here is a plain 502, without
  // the OUTCOME_UNKNOWN case that tool execution has.
  if (auto* err = std::get_if<std::string>(&result)) co_return build_control_error(502, *err);
  co_return json_answer(200, std::get<json::value>(result));
}

awaitable<ControlAnswer> handle_execute_tool_route(const ControlApiState& s, const RequestHeaders& h,
                                                   const json::object& body) {
  Permit permit;
  auto guard_op = run_guards(s, h, true, true, permit);
  if (auto refused = co_await std::move(guard_op)) co_return *refused;
  auto platform = read_platform(body);
  if (auto* a = std::get_if<ControlAnswer>(&platform)) co_return *a;
  auto p = std::get<cad::CadPlatform>(platform);
  std::string platform_name(cad::cad_platform_name(p));
  auto tool = cad::validate_cad_identifier(*json::get_string(body, "toolName"), 128, cad::kInvalidToolName);
  if (!tool) co_return bad_request_error(tool.error().text);
  // The gate comes before the client and parameter checks, so a forbidden tool gets its 403 even
  // when those are malformed. The script flag is read on each request, so a switched flag counts
  // from the next call.
  if (auto refused = check_tool_capability_gate(platform_name, *tool, s.mutations_enabled,
                                                s.gate->enabled(p)))
    co_return *refused;
  auto client = read_client_id(body);
  if (auto* a = std::get_if<ControlAnswer>(&client)) co_return *a;
  // Missing and null parameters both become an empty object. Null gets this far because the field
  // is of kind Any, which decode_body does not treat as absent.
  json::value given = json::object{};
  if (auto* v = json::find(body, "parameters"); v && !v->is_null()) given = *v;
  auto parameters = cad::validate_cad_tool_parameters(std::move(given));
  if (!parameters) co_return bad_request_error(parameters.error().text);
  auto op = s.services.execute_tool(platform_name, std::get<std::optional<std::string>>(client), *tool,
                                    std::move(parameters->as_object()), kToolTimeout);
  auto result = co_await std::move(op);
  if (auto* err = std::get_if<std::string>(&result)) co_return map_cad_bridge_error(*err);
  // An optional second step: when the service is set, the first result is moved into it and its
  // own result replaces it. It runs for every tool that succeeded, not just for scripts, and its
  // errors are mapped the same way.
  if (s.services.read_script_result) {
    auto read_op = s.services.read_script_result(std::get<json::value>(std::move(result)), platform_name, *tool);
    result = co_await std::move(read_op);
    if (auto* err = std::get_if<std::string>(&result)) co_return map_cad_bridge_error(*err);
  }
  co_return json_answer(200, std::get<json::value>(result));
}

}  // namespace

// Sorts the tool into one of three kinds, then compares that with the two permissions. With
// mutations allowed but scripts not, execute-script still gets 403 script_execution_not_exposed,
// while a mutating tool passes.
std::optional<ControlAnswer> check_tool_capability_gate(std::string_view platform, std::string_view tool,
                                                        bool mutations_allowed, bool scripts_allowed) {
  // Mutating is the starting value, so a tool that the platform's catalog does not list needs
  // permission instead of passing as read-only.
  enum { ReadOnly, Mutating, Script } kind = Mutating;
  if (text::iequals_ascii(tool, "get-capabilities")) {
    kind = ReadOnly;
  } else if (text::iequals_ascii(tool, "execute-script")) {
    // Matched ignoring case, so "Execute-Script" is held to the script permission and cannot pass
    // as a mutating tool on the mutation switch alone.
    kind = Script;
  } else {
    for (auto& row : agent::select_curated_tool_catalog(platform)) {
      if (!text::iequals_ascii(row.name, tool)) continue;
      // Both signs are needed: a non-destructive row and a read-only prefix. A destructive row
      // named "get-..." stays mutating, and so does a non-destructive one with another prefix.
      if (!row.destructive)
        for (auto prefix : kReadOnlyPrefixes)
          if (row.name.substr(0, prefix.size()) == prefix) kind = ReadOnly;
      break;
    }
  }
  if (kind == ReadOnly) return std::nullopt;
  if (kind == Script) {
    if (scripts_allowed) return std::nullopt;
    return build_control_error(403, "script_execution_not_exposed");
  }
  // Script permission for the platform covers mutating tools as well, so mutations_allowed = false
  // with scripts_allowed = true passes.
  if (mutations_allowed || scripts_allowed) return std::nullopt;
  return build_control_error(403, "mutation_requires_local_opt_in");
}

ControlAnswer map_cad_bridge_error(const std::string& text) {
  // 16 is the length of "OUTCOME_UNKNOWN:" with its colon. Such an error gets a 409 marked not
  // retryable, since the tool may already have taken effect; the prefix stays in the error text.
  if (text.size() >= 16 && text.compare(0, 16, "OUTCOME_UNKNOWN:") == 0)
    return json_answer(409, json::object{{"code", "OUTCOME_UNKNOWN"}, {"retryable", false}, {"error", text}});
  return json_answer(502, json::object{{"code", "CAD_BRIDGE_ERROR"}, {"error", text}});
}

std::vector<Route> cad_routes() {
  std::vector<Route> r;
  r.push_back(Route{http::verb::get, "/cad/status", std::nullopt, handle_cad_status_route});
  // The required flags are what let the handler dereference platform and toolName unchecked.
  // Making either optional here means adding a check there.
  r.push_back(Route{http::verb::post, "/cad/execute-tool",
                    BodyRecord{"struct ExecuteToolBody",
                               {{BodyField::Text, "platform", true},
                                {BodyField::Text, "toolName", true},
                                {BodyField::Text, "clientId", false},
                                {BodyField::Any, "parameters", false}}},
                    handle_execute_tool_route});
  r.push_back(Route{http::verb::post, "/cad/request-data",
                    BodyRecord{"struct RequestDataBody",
                               {{BodyField::Text, "platform", true},
                                {BodyField::Text, "clientId", false},
                                {BodyField::Text, "scope", false}}},
                    handle_request_data_route});
  return r;
}

}  // namespace vq::mcp_control
