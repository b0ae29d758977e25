#pragma once
// One plug-in session over any transport: the transport hands in the queues
// and signals, the session authenticates, registers and dispatches messages.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "cad/bridge.hpp"

namespace vq::cad {

struct CadSessionIo {
  CadOutSender outgoing;
  CadInReceiver incoming;
  CadSignal close_signal;
  // Raised once the plug-in has authenticated (the local-socket reader lifts
  // its frame limit on it); nullptr when the transport has none.
  std::shared_ptr<std::atomic<bool>> authenticated;
  // Asked once the token is right, before the plug-in is registered: false
  // (the transport has no room for it, and says so in its log) closes the
  // connection instead. Unset: always admitted.
  std::function<bool()> admit = {};
};

// Runs until the incoming queue ends, the token is refused or the deadline
// passes, then removes the client's registration.
awaitable<void> run_cad_session(AppPtr app, std::string client_id, CadBridgePtr bridge, CadHubPtr hub,
                                CadSessionIo io);

// The fixed e-mail-shaped placeholder of "auth:success" (names no mailbox).
inline constexpr std::string_view kCadPlaceholderEmail = "cad-plugin@velqor.invalid";

}  // namespace vq::cad
