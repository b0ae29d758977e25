#pragma once
// bridge.json: the descriptor the plug-ins read (ports, pipe names, session
// token, state of each platform's two transports).
#include <optional>
#include <string>

#include "app/leftovers.hpp"
#include "cad/bridge.hpp"

namespace vq::cad {

inline constexpr std::string_view kUserExitIntent = "user_exit";

// A failed write is tried again after these waits, doubling up to the last,
// until one succeeds.
inline constexpr std::chrono::milliseconds kStatusRetryFirst{250};
inline constexpr std::chrono::milliseconds kStatusRetryLast{15000};

// Assembles one snapshot of every hub and writes bridge.json on the blocking
// pool. A failure is logged, told to the bridge's `status_write_failed` and,
// when a data folder exists, retried in the background until a write
// succeeds; the caller does not wait for that.
awaitable<void> bridge_status_json(CadBridgePtr bridge, std::optional<std::string> intent = std::nullopt);

// The status object as written (exposed for tests and the exit step).
json::object build_cad_bridge_status(const CadBridge& bridge, const std::vector<json::object>& transports,
                                     const std::vector<std::uint16_t>& ports,
                                     const std::optional<std::pair<std::string, std::string>>& exit);

// Blocking; throws vq::Error with the text of the failure.
void write_bridge_status(const json::object& status);

// What a killed write of bridge.json leaves: its temporary files.
LeftoverRule status_file_leftover_rule();

}  // namespace vq::cad
