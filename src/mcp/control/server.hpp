#pragma once
// The local control API: a token-protected HTTP server on 127.0.0.1 through
// which the MCP stdio server (and other local programs) reach the CAD bridge.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/leftovers.hpp"
#include "mcp/control/script_gate.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace vq::mcp_control {

// A JSON value or a failure text.
using CadResult = std::variant<json::value, std::string>;
// Told the error text of a descriptor write that failed.
using DescriptorFailure = std::function<void(const std::string& error)>;

// What the routes use of the CAD bridge, the sign-in service and the agent's
// script-result reader; the setup step binds them to the managed states.
struct ControlServices {
  std::function<awaitable<json::value>()> list_clients;
  std::function<awaitable<CadResult>(std::string platform, std::optional<std::string> client_id, std::string scope)>
      request_data;
  std::function<awaitable<CadResult>(std::string platform, std::optional<std::string> client_id,
                                     std::string tool, json::object parameters, std::chrono::seconds timeout)>
      execute_tool;
  // Completes a pending script result (identity when unset).
  std::function<awaitable<CadResult>(json::value result, std::string platform, std::string tool)>
      read_script_result;
  // A valid access token of the signed-in user, or nothing.
  std::function<awaitable<std::optional<std::string>>()> access_token;
  // Told of every failed write of mcp-control.json; unset: nobody is.
  DescriptorFailure descriptor_failed;
};

struct ControlApiState {
  std::string token;
  std::string desktop_version;
  ControlServices services;
  std::shared_ptr<Semaphore> limiter;
  std::shared_ptr<McpScriptGate> gate;
  std::shared_ptr<McpLiveClients> live;
  bool mutations_enabled = false;
};

// An HTTP answer of a route.
struct ControlAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
};

ControlAnswer json_answer(unsigned status, const json::value& v);
ControlAnswer build_control_error(unsigned status, std::string code);
ControlAnswer bad_request_error(std::string message);

inline constexpr std::size_t kLimiterPermits = 8;
inline constexpr std::size_t kBodyLimit = 2097152;
// Connections that wait for a request or are answered without the token: the
// oldest makes room for a newcomer, so idle peers never hold more than this
// many of the process's descriptors.
inline constexpr std::size_t kControlWaitingLimit = 64;
// A request's head and body must be in within this time.
inline constexpr std::chrono::seconds kControlRequestWait{10};
// A descriptor the start could not write is tried again after these waits,
// doubling up to the last.
inline constexpr std::chrono::milliseconds kDescriptorRetryFirst{250};
inline constexpr std::chrono::milliseconds kDescriptorRetryLast{15000};

// Starts the server unless VELQOR_MCP_CONTROL is "off"; returns at once.
void spawn_control_api_server(asio::any_io_executor ex, std::string desktop_version, ControlServices services,
                              std::shared_ptr<McpScriptGate> gate, std::shared_ptr<McpLiveClients> live);

// The control token of this process, once the server made one.
std::optional<std::string> control_token();

// Writes mcp-control.json; an error text on failure.
std::optional<std::string> write_mcp_control_descriptor(const std::string& endpoint, const std::string& token);

// Exit handling: removes mcp-control.json unless it holds another token.
void remove_control_descriptor_on_exit();

// Whether a descriptor endpoint belongs to a live loopback server.
bool descriptor_endpoint_alive(const std::string& endpoint);

// What killed writes of mcp-control.json and mcp-settings.json leave: their
// temporary files.
LeftoverRule control_files_leftover_rule();

}  // namespace vq::mcp_control
