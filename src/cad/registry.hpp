#pragma once
// The registry of connected plug-ins: queue puts, liveness heartbeat, the
// "cad:connection-changed" event and the per-platform status snapshot.
#include "app/app.hpp"
#include "cad/bridge.hpp"

namespace vq::cad {

inline constexpr std::uint32_t kCadMissedPongLimit = 4;
inline constexpr std::string_view kCadConnectionChanged = "cad:connection-changed";

// Never waits: a full queue drops the item with a log line, a closed one silently.
void enqueue_cad_frame(const CadOutSender& out, CadOutItem item, std::string_view platform);

json::object serialize_cad_client(const CadClientInfo& info);
json::object serialize_cad_document(const CadOpenDocument& doc);

// Under the hub's lock: the record with the greatest connectedAt, if any.
const CadClientInfo* newest_cad_client(const CadSessionHub& hub);

// Under the hub's lock: drops the client's entry, record and pending requests
// (their waiters learn at once that no answer will come). False when the
// client was not registered.
bool remove_cad_client_locked(CadSessionHub& hub, const std::string& client_id);

awaitable<void> emit_cad_connection_changed(AppPtr app, CadHubPtr hub, bool connected);
awaitable<void> publish_cad_bridge_state(AppPtr app, CadBridgePtr bridge, CadHubPtr hub, bool connected);

// Pings every registered plug-in each period and removes the silent ones.
awaitable<void> run_cad_heartbeat(AppPtr app, CadBridgePtr bridge, CadHubPtr hub);
// One period's end: counts a missed pong for every plug-in not busy with a
// request of ours, removes those past the limit and pings the rest.
awaitable<void> cad_heartbeat_round(AppPtr app, CadBridgePtr bridge, CadHubPtr hub);

awaitable<json::object> list_cad_clients(CadBridgePtr bridge);

}  // namespace vq::cad
