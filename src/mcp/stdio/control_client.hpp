#pragma once
// The stdio server's only road to the CAD programs: one request to the
// desktop's local control API, found afresh through mcp-control.json.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace vq::mcp_stdio {

enum class ControlFailureKind { Unavailable, LoginRequired, OutcomeUnknown, ResponseTooLarge, RequestFailed };

struct ControlFailure {
  ControlFailureKind kind;
  std::string message;
};

enum class ControlMethod { Get, Post };

struct ControlRequest {
  ControlMethod method = ControlMethod::Get;
  std::string path;
  std::optional<json::value> body;
};

using ControlOutcome = std::variant<json::value, ControlFailure>;

inline constexpr std::size_t kControlRequestLimit = 2097152;
inline constexpr std::size_t kControlResponseLimit = 33554432;

// Time-out of an allowed path, or nothing for a path that is not sent.
std::optional<std::chrono::milliseconds> control_path_timeout(std::string_view path);

awaitable<ControlOutcome> control_request(ControlRequest req);

// Sets the process-wide client name once, from the initialize request.
void mcp_client_identity(std::string_view name);
std::string mcp_client_name();
// The name a client's own name maps to ("claude-code", "codex", cleaned, "unknown").
std::string derive_mcp_client_name(std::string_view name);
// A detached GET /health so the desktop learns of the client at once.
void announce_mcp_client(asio::any_io_executor ex);

}  // namespace vq::mcp_stdio
