/*
 * Describes the CAD tools offered to MCP clients and turns a call to one of them into a single
 * request to the desktop's control API. call_mcp_tool picks a branch by name, the read helpers
 * check the arguments and throw ArgError at the first bad one, and the finished request goes to
 * the sender supplied by the caller. The catalog's schemas only inform the client; the limits are
 * enforced by the read helpers, so a changed limit has to be changed in both.
 */
#include "mcp/stdio/tools.hpp"

#include "cad/platform.hpp"
#include "util/text.hpp"

namespace vq::mcp_stdio {

namespace {

// Spells out the entries of kPlatforms by hand, so the two must change together. The array itself
// feeds both the schema enum and read_platform.
constexpr const char* kPlatformMessage = "platform must be one of: revit, autocad, rhino, sketchup, zwcad, gstarcad";
constexpr std::string_view kPlatforms[] = {"revit", "autocad", "rhino", "sketchup", "zwcad", "gstarcad"};
constexpr std::size_t kListMax = 256;

// Thrown by the read helpers and caught in call_mcp_tool, which turns it into a ToolArgumentError.
// It does not derive from std::exception, so a handler for that type would not catch it.
struct ArgError {
  std::string message;
};

json::object platform_schema() {
  json::array e;
  for (auto p : kPlatforms) e.emplace_back(json::string(p));
  return {{"type", "string"}, {"enum", std::move(e)}, {"description", "Target CAD host."}};
}

json::object client_id_schema() {
  return {{"type", "string"},
          {"minLength", 1},
          {"maxLength", 128},
          {"pattern", "^[A-Za-z0-9_.:-]+$"},
          {"description", "Optional specific plugin client id; omit to target the only active connection."}};
}

// States only the item type and the count. The rules on blank, long or control-character items
// live in read_string_list.
json::object string_list_schema() {
  return {{"type", "array"}, {"items", json::object{{"type", "string"}}}, {"maxItems", kListMax}};
}

json::object tool(const char* name, const char* description, json::object properties,
                  std::initializer_list<const char*> required) {
  json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  // With nothing required, as for cad_status, the member is left out instead of sent as an empty
  // array.
  if (required.size()) {
    json::array r;
    for (auto* n : required) r.emplace_back(n);
    schema["required"] = std::move(r);
  }
  schema["additionalProperties"] = false;
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// The match is exact and case-sensitive: "revit" passes, "Revit" is refused. A missing value gets
// the same message as an unlisted one.
std::string read_platform(const json::object& a) {
  if (auto s = json::get_string(a, "platform"))
    for (auto p : kPlatforms)
      if (*s == p) return std::string(p);
  throw ArgError{kPlatformMessage};
}

// The CAD-identifier rule with the member's own messages.
std::string read_identifier(const json::value& v, const std::string& member) {
  if (!v.is_string()) throw ArgError{member + " must be a string"};
  // The validator's returned text is what gets used, not the raw input. The 128 matches maxLength
  // in the schemas.
  auto id = cad::validate_cad_identifier(std::string_view(v.as_string()), 128, "");
  if (!id) throw ArgError{member + " is invalid"};
  return *id;
}

// Absent and invalid are kept apart: no clientId gives nullopt, but a bad one throws, so a
// mistyped id is never treated as "use the only active connection".
std::optional<std::string> read_client_id(const json::object& a) {
  auto* v = json::find(a, "clientId");
  if (!v) return std::nullopt;
  return read_identifier(*v, "clientId");
}

std::string read_tool_name(const json::object& a) {
  auto* v = json::find(a, "toolName");
  if (!v) throw ArgError{"toolName must be a string"};
  return read_identifier(*v, "toolName");
}

json::object read_parameters(const json::object& a) {
  auto* v = json::find(a, "parameters");
  if (!v) return {};
  if (!v->is_object()) throw ArgError{"parameters must be an object"};
  // The limit applies to the serialized bytes, not to the number of members. Exactly 2097152 bytes
  // still passes.
  if (json::write(*v).size() > 2097152) throw ArgError{"parameters are too large"};
  return v->as_object();
}

std::string read_scope(const json::object& a) {
  if (auto s = json::get_string(a, "scope"))
    if (*s == "currentView" || *s == "selection" || *s == "all") return std::string(*s);
  throw ArgError{"scope must be currentView, selection, or all"};
}

// An absent member gives nullopt and an empty array gives an empty array, so the caller can omit
// the filter in one case and send [] in the other. One bad item refuses the whole list.
std::optional<json::array> read_string_list(const json::object& a, const std::string& member) {
  auto* v = json::find(a, member);
  if (!v) return std::nullopt;
  if (!v->is_array() || v->as_array().size() > kListMax)
    throw ArgError{member + " must be an array with at most 256 items"};
  json::array out;
  for (auto& item : v->as_array()) {
    if (!item.is_string()) throw ArgError{member + " items must be strings"};
    // Checks apply to the trimmed text, and that is also what is sent: " Walls " goes out as
    // "Walls". Length is taken with text::scalar_count, not as a byte count.
    auto t = text::trim(std::string_view(item.as_string()));
    if (t.empty() || text::scalar_count(t) > 256 || text::has_control(t))
      throw ArgError{member + " contains an invalid item"};
    out.emplace_back(json::string(t));
  }
  return out;
}

void insert_client_id(json::object& body, const std::optional<std::string>& client) {
  if (client) body["clientId"] = *client;
}

ControlRequest post(const char* path, json::object body) {
  return ControlRequest{ControlMethod::Post, path, json::value(std::move(body))};
}

// A failure is passed on with its kind intact, because tool_result treats OutcomeUnknown
// differently from the rest.
ToolOutcome from_control(ControlOutcome o) {
  if (auto* v = std::get_if<json::value>(&o)) return ToolSuccess{std::move(*v)};
  return std::get<ControlFailure>(std::move(o));
}

}  // namespace

// Built anew for each tools/list request. The names must match the branches in call_mcp_tool: a
// tool listed here without a branch there would be answered as unknown.
json::array mcp_tool_catalog() {
  json::array out;
  out.emplace_back(tool("cad_status",
                        "Check VELQOR Studio bridge status, login, and connected CAD hosts. Call this first.", {}, {}));
  out.emplace_back(tool(
      "cad_execute_tool",
      "Execute a named tool on the live CAD plugin through VELQOR Studio. Discover schemas with cad_get_capabilities "
      "first.",
      {{"platform", platform_schema()},
       {"toolName",
        json::object{{"type", "string"}, {"minLength", 1}, {"maxLength", 128}, {"pattern", "^[A-Za-z0-9_.:-]+$"}}},
       {"parameters", json::object{{"type", "object"}}},
       {"clientId", client_id_schema()}},
      {"platform", "toolName"}));
  out.emplace_back(tool("cad_get_capabilities",
                        "Discover the live plugin tool catalog and parameter schemas for one CAD host.",
                        {{"platform", platform_schema()}, {"clientId", client_id_schema()}}, {"platform"}));
  // Uses its own one-value platform enum instead of platform_schema, in step with the extra revit
  // check in call_mcp_tool.
  out.emplace_back(tool(
      "cad_query_model", "Revit convenience wrapper for query-model with optional category and level filters.",
      {{"platform", json::object{{"type", "string"},
                                 {"enum", json::array{"revit"}},
                                 {"description", "This convenience wrapper is Revit-specific."}}},
       {"targetCategories", string_list_schema()},
       {"levelNames", string_list_schema()},
       {"clientId", client_id_schema()}},
      {"platform"}));
  out.emplace_back(tool("cad_request_data",
                        "Request current-view, selection, or whole-model data from a live CAD plugin.",
                        {{"platform", platform_schema()},
                         {"scope", json::object{{"type", "string"},
                                                {"enum", json::array{"currentView", "selection", "all"}}}},
                         {"clientId", client_id_schema()}},
                        {"platform", "scope"}));
  out.emplace_back(tool("cad_get_selection", "Get the user's current selection in the live CAD host.",
                        {{"platform", platform_schema()}, {"clientId", client_id_schema()}}, {"platform"}));
  return out;
}

// Builds the whole request before sending anything, then sends it once with no retry. Missing
// arguments count as an empty object, so a tool that needs members reports the first one it
// misses. The arguments pointer must stay valid until this coroutine has been awaited, which
// respond_to ensures by holding the parsed message.
awaitable<ToolOutcome> call_mcp_tool(std::string name, const json::value* arguments,
                                     const ControlSender& send) {
  json::object args;
  if (arguments) {
    if (!arguments->is_object()) co_return ToolArgumentError{"arguments must be an object"};
    args = arguments->as_object();
  }
  std::optional<ControlRequest> req;
  try {
    if (name == "cad_status") {
      if (!args.empty()) throw ArgError{"cad_status does not accept arguments"};
      req = ControlRequest{ControlMethod::Get, "/health", std::nullopt};
    } else if (name == "cad_execute_tool") {
      auto platform = read_platform(args);
      auto tool_name = read_tool_name(args);
      auto parameters = read_parameters(args);
      auto client = read_client_id(args);
      json::object body{{"platform", platform}, {"toolName", tool_name}, {"parameters", std::move(parameters)}};
      insert_client_id(body, client);
      req = post("/cad/execute-tool", std::move(body));
    } else if (name == "cad_get_capabilities") {
      auto platform = read_platform(args);
      auto client = read_client_id(args);
      // Discovery has no control path of its own: it travels as an ordinary plugin tool named
      // get-capabilities with empty parameters.
      json::object body{{"platform", platform}, {"toolName", "get-capabilities"}, {"parameters", json::object{}}};
      insert_client_id(body, client);
      req = post("/cad/execute-tool", std::move(body));
    } else if (name == "cad_query_model") {
      auto platform = read_platform(args);
      // Two checks give two messages: "rhino" passes read_platform and is refused here, while an
      // unlisted name already fails there with the full list.
      if (platform != "revit") throw ArgError{"cad_query_model platform must be one of: revit"};
      auto client = read_client_id(args);
      auto categories = read_string_list(args, "targetCategories");
      auto levels = read_string_list(args, "levelNames");
      // Only filters the caller gave are added, so a query without any sends an empty parameters
      // object.
      json::object parameters;
      if (categories) parameters["targetCategories"] = std::move(*categories);
      if (levels) parameters["levelNames"] = std::move(*levels);
      json::object body{{"platform", "revit"}, {"toolName", "query-model"}, {"parameters", std::move(parameters)}};
      insert_client_id(body, client);
      req = post("/cad/execute-tool", std::move(body));
    } else if (name == "cad_request_data") {
      auto platform = read_platform(args);
      auto scope = read_scope(args);
      auto client = read_client_id(args);
      json::object body{{"platform", platform}, {"scope", scope}};
      insert_client_id(body, client);
      req = post("/cad/request-data", std::move(body));
    } else if (name == "cad_get_selection") {
      auto platform = read_platform(args);
      auto client = read_client_id(args);
      // Same request as cad_request_data with the scope fixed, so a scope in the arguments is not
      // read.
      json::object body{{"platform", platform}, {"scope", "selection"}};
      insert_client_id(body, client);
      req = post("/cad/request-data", std::move(body));
    } else {
      co_return ToolUnknown{name};
    }
  } catch (ArgError& e) {
    // Argument errors arise only while the request is being built, so the desktop has received
    // nothing when this is returned and a corrected call repeats no work.
    co_return ToolArgumentError{std::move(e.message)};
  }
  // req is set by now: each branch above either fills it or leaves the function.
  auto op = send(std::move(*req));
  co_return from_control(co_await std::move(op));
}

}  // namespace vq::mcp_stdio
