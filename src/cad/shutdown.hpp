#pragma once
// The bridge's part of the exit: plug-ins told "Server shutting down" and
// disconnected after a short grace, loops and heartbeats stopped, and
// bridge.json marked "user_exit" with every transport down.
#include "cad/bridge.hpp"

namespace vq::cad {

inline constexpr std::string_view kCadShutdownReason = "Server shutting down";

awaitable<void> shutdown_cad_bridge(CadBridgePtr bridge);
awaitable<void> mark_bridge_user_exit(CadBridgePtr bridge);
// shutdown_cad_bridge, the shutdown signal, then mark_bridge_user_exit.
awaitable<void> exit_cad_bridge(CadBridgePtr bridge);

}  // namespace vq::cad
