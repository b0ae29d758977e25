#pragma once
// JSON-RPC framing of the MCP stdio server: envelopes, the answer to one input
// line, tool results and the output size rule.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/stdio/tools.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace vq::mcp_stdio {

inline constexpr std::size_t kInputLineLimit = 2162688;
inline constexpr std::size_t kStructuredLimit = 1048576;
inline constexpr std::size_t kOutputLineLimit = 35651584;
inline constexpr const char* kDefaultProtocolVersion = "2025-06-18";

json::value jsonrpc_result(json::value id, json::value result);
json::value jsonrpc_error(json::value id, std::int64_t code, std::string message);

// Parses one request line with the shared reader (trailing white space
// allowed, depth 128, a number beyond the double range refused). On failure
// the description ends with its line and column.
std::optional<json::value> parse_request_line(std::string_view line, std::string* error);

json::value initialize_result(const json::value* params);
json::value tool_result(ToolOutcome outcome);

// A response and what runs once it has been written.
struct Answer {
  json::value response;
  // After "initialize": the client's announcement, whose descriptor read and
  // request the answer does not wait for, so they start once it is out.
  std::function<void()> after_written;
};

// The answer to one input line (over_limit: the line was too long), or
// nothing when the message is dropped. Blank lines are skipped.
awaitable<std::optional<Answer>> answer_line(std::string_view line, bool over_limit, asio::any_io_executor ex,
                                             const ControlSender& send);

// The text written for a response: compact JSON, or the RESPONSE_TOO_LARGE
// result when that exceeds the output limit. Throws vq::Error on failure.
std::string response_text(const json::value& response);

}  // namespace vq::mcp_stdio
