/*
 * Turns one line of input into a JSON-RPC response, and a response into the text to write.
 * answer_line passes the line to respond_to, which checks size, syntax and envelope in that order,
 * then answers the method itself or hands tools/call to call_mcp_tool, whose outcome tool_result
 * shapes. Envelope faults become JSON-RPC errors, while a failed tool gives a normal result with
 * isError set. response_text runs last and swaps an oversized response for a short one with the
 * same id.
 */
#include "mcp/stdio/protocol.hpp"

#include "app/shell_commands.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::mcp_stdio {

namespace {

constexpr const char* kInstructions =
    "Call cad_status first. Use cad_get_capabilities before host-specific tools. VELQOR Studio must be running and "
    "logged in. Never automatically retry an OUTCOME_UNKNOWN mutation.";
constexpr const char* kTooLargeText =
    "[RESPONSE_TOO_LARGE] The tool response exceeded the stdio output limit. Narrow the request scope or use the "
    "plugin's file-based transfer tools.";

json::object text_content(std::string text, bool is_error) {
  json::array content;
  content.emplace_back(json::object{{"type", "text"}, {"text", std::move(text)}});
  return {{"content", std::move(content)}, {"isError", is_error}};
}

std::string at_position(std::string message, std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

json::value jsonrpc_result(json::value id, json::value result) {
  return json::object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

json::value jsonrpc_error(json::value id, std::int64_t code, std::string message) {
  return json::object{{"jsonrpc", "2.0"},
                      {"id", std::move(id)},
                      {"error", json::object{{"code", code}, {"message", std::move(message)}}}};
}

std::optional<json::value> parse_request_line(std::string_view line, std::string* error) {
  std::string fault;
  std::size_t at = 0;
  auto v = json::try_parse(line, &fault, &at);
  if (!v && error) *error = at_position(std::move(fault), line, at);
  return v;
}

json::value initialize_result(const json::value* params) {
  std::string version = kDefaultProtocolVersion;
  if (params && params->is_object()) {
    if (auto pv = json::get_string(params->as_object(), "protocolVersion")) {
      // The client's version is echoed as sent, untrimmed. An absent, blank or over 64 byte value
      // leaves the default.
      if (!pv->empty() && pv->size() <= 64 && !text::trim(*pv).empty()) version = std::string(*pv);
    }
  }
  return json::object{
      {"protocolVersion", version},
      {"capabilities", json::object{{"tools", json::object{{"listChanged", false}}}}},
      {"serverInfo", json::object{{"name", "velqor-cad"}, {"title", "VELQOR CAD"}, {"version", kAppVersion}}},
      {"instructions", kInstructions}};
}

json::value tool_result(ToolOutcome outcome) {
  if (auto* s = std::get_if<ToolSuccess>(&outcome)) {
    std::string t;
    try {
      t = json::write(s->value);
    } catch (...) {
      t = "{}";
    }
    // Measured before t is moved into the text below. An object of exactly 1048576 bytes still
    // goes out twice, as text and as structuredContent; one byte more and only the text remains.
    bool structured = t.size() <= kStructuredLimit && s->value.is_object();
    auto r = text_content(std::move(t), false);
    // MCP requires structuredContent to be an object; clients refuse anything else.
    if (structured) r["structuredContent"] = std::move(s->value);
    return r;
  }
  if (auto* f = std::get_if<ControlFailure>(&outcome)) {
    // The one failure that also carries structured data, so a client can read retryable=false
    // without parsing prose. The text is written from st before st is moved.
    if (f->kind == ControlFailureKind::OutcomeUnknown) {
      json::object st{{"code", "OUTCOME_UNKNOWN"}, {"retryable", false}, {"error", f->message}};
      auto r = text_content(json::write(st), true);
      r["structuredContent"] = std::move(st);
      return r;
    }
    return text_content(f->message, true);
  }
  if (auto* a = std::get_if<ToolArgumentError>(&outcome)) return text_content("[INVALID_PARAMS] " + a->message, true);
  // Being the last alternative, ToolUnknown is fetched without a test. A new ToolOutcome
  // alternative needs its own branch above, or std::get throws here.
  return text_content("[UNKNOWN_TOOL] " + std::get<ToolUnknown>(outcome).name, true);
}

namespace {

awaitable<std::optional<json::value>> respond_to(std::string_view line, bool over_limit, bool* announce,
                                                 const ControlSender& send) {
  // Must precede the empty check: the reader delivers an overlong line with no text, which would
  // otherwise be dropped without an answer. No id was read, so the error carries null.
  if (over_limit) co_return jsonrpc_error(nullptr, -32700, "MCP request exceeded the input limit");
  if (line.empty()) co_return std::nullopt;
  std::string fault;
  auto parsed = parse_request_line(line, &fault);
  if (!parsed) co_return jsonrpc_error(nullptr, -32700, "invalid JSON-RPC message: " + fault);
  if (!parsed->is_object()) co_return jsonrpc_error(nullptr, -32600, "request must be an object");
  auto& msg = parsed->as_object();
  const json::value* id = json::find(msg, "id");
  auto* rpc = json::find(msg, "jsonrpc");
  if (!rpc || !rpc->is_string() || rpc->as_string() != "2.0")
    co_return jsonrpc_error(id ? *id : json::value(nullptr), -32600, "jsonrpc must be 2.0");
  auto method = json::get_string(msg, "method");
  // Notifications have no id and get no reply, as JSON-RPC requires. The version check comes
  // first, so a message with a wrong jsonrpc is answered even without an id.
  if (!method || !id) co_return std::nullopt;
  const json::value* params = json::find(msg, "params");

  if (*method == "ping") co_return jsonrpc_result(*id, json::object{});
  if (*method == "initialize") {
    std::string name = "unknown";
    if (params && params->is_object()) {
      if (auto* info = json::find(params->as_object(), "clientInfo"); info && info->is_object())
        if (auto n = json::get_string(info->as_object(), "name")) name = std::string(*n);
    }
    // Set before the announcement is requested, which answer_line defers until the response has
    // been written.
    mcp_client_identity(name);
    *announce = true;
    co_return jsonrpc_result(*id, initialize_result(params));
  }
  if (*method == "tools/list") co_return jsonrpc_result(*id, json::object{{"tools", mcp_tool_catalog()}});
  if (*method == "tools/call") {
    const json::object* p = params ? params->if_object() : nullptr;
    auto name = p ? json::get_string(*p, "name") : std::nullopt;
    if (!name || name->empty()) co_return jsonrpc_error(*id, -32602, "tools/call requires params.name");
    // p is set here, because name could only come from it. The pointer leads into parsed, which
    // this coroutine keeps alive until the tool call completes.
    const json::value* arguments = json::find(*p, "arguments");
    auto op = call_mcp_tool(std::string(*name), arguments, send);
    auto outcome = co_await std::move(op);
    co_return jsonrpc_result(*id, tool_result(std::move(outcome)));
  }
  co_return jsonrpc_error(*id, -32601, "method not found");
}

}  // namespace

awaitable<std::optional<Answer>> answer_line(std::string_view line, bool over_limit, asio::any_io_executor ex,
                                             const ControlSender& send) {
  bool announce = false;
  auto op = respond_to(line, over_limit, &announce, send);
  auto response = co_await std::move(op);
  if (!response) co_return std::nullopt;
  Answer a{std::move(*response), nullptr};
  // The executor is captured by copy, since the callback runs after this coroutine has finished.
  if (announce) a.after_written = [ex] { announce_mcp_client(ex); };
  co_return a;
}

std::string response_text(const json::value& response) {
  std::string out;
  out.reserve(128);
  try {
    json::write_to(out, response);
  } catch (...) {
    throw Error("response serialization failed: " + current_exception_text());
  }
  if (out.size() <= kOutputLineLimit) return out;
  // The id is copied from the oversized response so the client can still match the reply to its
  // request. It stays null if there is none.
  json::value id = nullptr;
  if (auto* o = response.if_object())
    if (auto* v = json::find(*o, "id")) id = *v;
  try {
    return json::write(jsonrpc_result(std::move(id), text_content(kTooLargeText, true)));
  } catch (...) {
    throw Error("fallback response serialization failed: " + current_exception_text());
  }
}

}  // namespace vq::mcp_stdio
