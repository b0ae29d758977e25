#pragma once
// Data requests and tool executions: the two ways every other subsystem
// reaches a CAD program through the bridge.
#include <optional>
#include <string>

#include "cad/bridge.hpp"

namespace vq::cad {

inline constexpr std::size_t kCadPendingPerPlatform = 64;
inline constexpr std::size_t kCadPendingPerClient = 32;
inline constexpr std::size_t kCadMaxToolParameterBytes = 2097152;
inline constexpr std::uint64_t kCadStartedGraceSeconds = 600;
inline constexpr std::string_view kOutcomeUnknownPrefix = "OUTCOME_UNKNOWN: ";

awaitable<CadResult<json::value>> request_cad_data(CadBridgePtr bridge, std::string platform,
                                                  std::optional<std::string> client_id, std::string scope);

awaitable<CadResult<json::value>> execute_cad_tool(CadBridgePtr bridge, std::string platform,
                                                  std::optional<std::string> client_id, std::string tool_name,
                                                  json::value parameters, std::uint64_t timeout_seconds);

awaitable<CadResult<json::value>> execute_cad_tool_with_request_id(CadBridgePtr bridge, std::string platform,
                                                                  std::optional<std::string> client_id,
                                                                  std::string tool_name, json::value parameters,
                                                                  std::string request_id,
                                                                  std::uint64_t timeout_seconds);

// Under the hub's lock.
CadResult<CadClientEntry*> select_cad_client(CadSessionHub& hub, const std::optional<std::string>& client_id);
std::optional<std::string> check_cad_request_capacity(const CadSessionHub& hub, const std::string& client_id);

// Under the hub's lock. A full queue closes the slow client.
bool send_cad_frame_or_close(const CadClientEntry& entry, CadMessage message, std::string_view platform);

CadResult<json::value> validate_cad_tool_parameters(json::value value);
CadResult<std::string> parse_request_scope(std::string_view text);

// What withdrawing a pending tool did: the cancel went to the plug-in (its
// answer, or the time-out, settles the request), or the plug-in's connection
// is closing and the request went with it.
enum class CadToolWithdrawal { cancel_sent, connection_closing };

// Withdraws a pending tool execution that the plug-in has not started (the
// agent's cancel); the refusal text when it cannot be withdrawn.
awaitable<CadResult<CadToolWithdrawal>> cancel_pending_cad_tool(CadBridgePtr bridge, std::string platform,
                                                               std::string request_id);

}  // namespace vq::cad
