/*
 * Takes the bridge down in stages: closing frames are queued to every client, a grace passes, the
 * links are cancelled, and the exit is recorded in bridge.json. Each hub's lock is released before
 * the grace sleep and the status write.
 */
#include "cad/shutdown.hpp"

#include "cad/registry.hpp"
#include "cad/status_file.hpp"

namespace vq::cad {

awaitable<void> shutdown_cad_bridge(CadBridgePtr bridge) {
  std::vector<CadSignal> closers;
  for (auto& [name, hub] : bridge->hubs) {
    auto guard = co_await hub->lock.lock();
    for (auto& [id, entry] : hub->clients) {
      closers.push_back(entry.close_signal);
      enqueue_cad_frame(entry.outgoing,
                        make_cad_message("disconnect", json::object{{"reason", kCadShutdownReason}}), hub->name());
      enqueue_cad_frame(entry.outgoing, CadCloseRequest{}, hub->name());
    }
  }
  if (closers.empty()) co_return;
  co_await sleep_for(bridge->timings().exit_grace);
  for (auto& c : closers) c->cancel();
}

awaitable<void> mark_bridge_user_exit(CadBridgePtr bridge) {
  for (auto& [name, hub] : bridge->hubs) {
    auto guard = co_await hub->lock.lock();
    hub->listening = false;
    hub->pipe_listening = false;
  }
  std::optional<std::string> intent(kUserExitIntent);
  co_await bridge_status_json(bridge, std::move(intent));
}

awaitable<void> exit_cad_bridge(CadBridgePtr bridge) {
  // A start still running could set the listening flags again after the exit cleared them. Its
  // guard cancels start_done even when it throws, so this wait ends.
  if (bridge->start_spawned) co_await bridge->start_done->wait();
  co_await shutdown_cad_bridge(bridge);
  bridge->shutdown_signal->cancel();
  co_await mark_bridge_user_exit(bridge);
}

}  // namespace vq::cad
