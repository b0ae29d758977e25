#pragma once
// Brings the bridge up once per process: per platform a loopback WebSocket
// listener in its port block, the local socket and the heartbeat; then
// bridge.json.
#include "app/app.hpp"
#include "cad/bridge.hpp"

namespace vq::cad {

awaitable<void> start_cad_bridge(AppPtr app, CadBridgePtr bridge);

// Spawns the start on the bridge's executor without waiting for it; the
// exit then waits for the start to end before it goes on.
void spawn_cad_bridge_start(AppPtr app, CadBridgePtr bridge);

}  // namespace vq::cad
