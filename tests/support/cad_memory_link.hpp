#pragma once
// Runs a bridge session over in-memory queues: what a transport would do,
// without a socket. The plug-in side reads serialised, stamped texts and
// writes texts.
#include <memory>
#include <string>

#include "app/app.hpp"
#include "cad/bridge.hpp"

namespace vq::test {

struct CadMemoryLink {
  std::string client_id;
  // Texts the bridge sent, in order; ends when the bridge closes the link.
  cad::QueueReceiver<std::string> from_bridge;
  // Texts for the session; dropping it ends the session's incoming queue.
  cad::CadInSender to_bridge;
};

// Spawns the session and a writer on the bridge's executor.
CadMemoryLink open_cad_memory_link(AppPtr app, cad::CadBridgePtr bridge, cad::CadPlatform platform);

// Waits until every task of every memory link has ended (before a runtime
// stops, so no task is torn down half-way). False on time-out.
bool wait_cad_memory_links_idle(std::chrono::milliseconds timeout);

}  // namespace vq::test
