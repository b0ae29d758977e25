/*
 * Keeps the books on a hub's connected plug-ins: turns their records into JSON, removes a client
 * with everything pending for it, and pings on a timer. The heartbeat loop runs one round per
 * period, and a round raises the missed count of idle clients, removes those at the limit and
 * pings the rest. Each removal there is followed by a publish, which awaits the bridge status step
 * and then emits the connection event. The client tables are used under the hub's lock, and the
 * publish path takes that lock itself, so its caller must have let go of it.
 */
#include "cad/registry.hpp"

#include <unordered_set>

#include "cad/status_file.hpp"
#include "util/log.hpp"

namespace vq::cad {

namespace {
// An unset value leaves the key out altogether rather than writing null.
void put_opt(json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

// Erasing an entry destroys the reply sender it holds, and that is what ends the waiter's wait as
// closed.
void drop_pending_of(std::unordered_map<std::string, CadPendingRequest>& m, const std::string& client_id) {
  std::erase_if(m, [&](const auto& kv) { return kv.second.client_id == client_id; });
}
}  // namespace

void enqueue_cad_frame(const CadOutSender& out, CadOutItem item, std::string_view platform) {
  if (out.try_push(std::move(item)) == PushResult::full)
    log::f("[cad] {}: outgoing queue full ({}), frame dropped", platform, kCadOutgoingCapacity);
}

json::object serialize_cad_document(const CadOpenDocument& d) {
  json::object o;
  put_opt(o, "name", d.name);
  put_opt(o, "path", d.path);
  put_opt(o, "documentKey", d.document_key);
  put_opt(o, "documentIdentityKind", d.document_identity_kind);
  put_opt(o, "runtimeDocumentId", d.runtime_document_id);
  if (d.active) o["active"] = *d.active;
  return o;
}

json::object serialize_cad_client(const CadClientInfo& c) {
  json::object o;
  o["clientId"] = c.client_id;
  o["platform"] = cad_platform_name(c.platform);
  o["connectedAt"] = c.connected_at;
  o["lastActivity"] = c.last_activity;
  o["status"] = c.status;
  put_opt(o, "cadVersion", c.cad_version);
  put_opt(o, "documentName", c.document_name);
  put_opt(o, "documentPath", c.document_path);
  put_opt(o, "documentKey", c.document_key);
  put_opt(o, "documentIdentityKind", c.document_identity_kind);
  put_opt(o, "documentId", c.document_id);
  put_opt(o, "runtimeDocumentId", c.runtime_document_id);
  put_opt(o, "viewName", c.view_name);
  put_opt(o, "pluginVersion", c.plugin_version);
  // A missing list leaves the key out, while an empty one is written as an empty array.
  if (c.documents) {
    json::array docs;
    for (auto& d : *c.documents) docs.push_back(serialize_cad_document(d));
    o["documents"] = std::move(docs);
  }
  return o;
}

// Only a strictly greater connected_at replaces the best so far, so the first record met wins a
// tie. The result points into client_infos.
const CadClientInfo* newest_cad_client(const CadSessionHub& hub) {
  const CadClientInfo* best = nullptr;
  for (auto& [id, info] : hub.client_infos)
    if (!best || info.connected_at > best->connected_at) best = &info;
  return best;
}

// client_id is read again after the first erase, so it must not refer to a string inside the entry
// or record being removed.
bool remove_cad_client_locked(CadSessionHub& hub, const std::string& client_id) {
  if (!hub.clients.erase(client_id)) return false;
  hub.client_infos.erase(client_id);
  drop_pending_of(hub.pending_data, client_id);
  drop_pending_of(hub.pending_tools, client_id);
  return true;
}

awaitable<void> emit_cad_connection_changed(AppPtr app, CadHubPtr hub, bool connected) {
  // Stays null when no client is left. If A and B are connected and B goes, the event says
  // connected is false while connection still describes A.
  json::value connection = nullptr;
  {
    auto guard = co_await hub->lock.lock();
    if (auto* newest = newest_cad_client(*hub)) connection = serialize_cad_client(*newest);
  }
  json::object payload;
  payload["platform"] = hub->name();
  payload["connected"] = connected;
  payload["connection"] = std::move(connection);
  // A throwing emit is swallowed so that it cannot end the caller, such as the heartbeat loop.
  try {
    if (app) app->emit(kCadConnectionChanged, std::move(payload));
  } catch (...) {
  }
}

awaitable<void> publish_cad_bridge_state(AppPtr app, CadBridgePtr bridge, CadHubPtr hub, bool connected) {
  co_await bridge_status_json(bridge);
  co_await emit_cad_connection_changed(std::move(app), std::move(hub), connected);
}

awaitable<void> run_cad_heartbeat(AppPtr app, CadBridgePtr bridge, CadHubPtr hub) {
  using namespace asio::experimental::awaitable_operators;
  auto shutdown = bridge->shutdown_signal;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (shutdown->cancelled()) co_return;
    timer.expires_after(bridge->timings().heartbeat_period);
    // Whichever side finishes first cancels the other, and index 0 is the shutdown side. The extra
    // check catches a shutdown that came together with the timer.
    auto r = co_await (shutdown->wait() || timer.async_wait(use_awaitable));
    if (r.index() == 0 || shutdown->cancelled()) co_return;
    co_await cad_heartbeat_round(app, bridge, hub);
  }
}

awaitable<void> cad_heartbeat_round(AppPtr app, CadBridgePtr bridge, CadHubPtr hub) {
  auto guard = co_await hub->lock.lock();
  if (hub->clients.empty()) co_return;
  // A plug-in busy with a request of ours may stay silent; its count waits.
  std::unordered_set<std::string> busy;
  for (auto& [id, p] : hub->pending_data) busy.insert(p.client_id);
  for (auto& [id, p] : hub->pending_tools) busy.insert(p.client_id);
  std::vector<std::string> doomed;
  for (auto& [id, entry] : hub->clients) {
    if (busy.count(id)) continue;
    // From 0, the count goes 1, 2, 3 over three idle rounds, each ending in a ping, and the fourth
    // makes it 4 and dooms the client. Ids are only collected here, because erasing would break
    // the loop's iterator.
    if (++entry.missed_pongs >= kCadMissedPongLimit) doomed.push_back(id);
  }
  for (auto& id : doomed) {
    // The lock was free during the previous publish, so this client may have left meanwhile.
    auto it = hub->clients.find(id);
    if (it == hub->clients.end()) continue;
    log::f("[cad] {} plugin not responding, terminating", hub->name());
    // Must come before the removal, which destroys the entry holding the signal.
    it->second.close_signal->cancel();
    remove_cad_client_locked(*hub, id);
    // The publish locks this same hub, so holding the guard across it would leave the round
    // waiting on itself.
    guard.reset();
    co_await publish_cad_bridge_state(app, bridge, hub, false);
    guard = co_await hub->lock.lock();
  }
  for (auto& [id, entry] : hub->clients)
    enqueue_cad_frame(entry.outgoing, make_cad_message("ping", json::object{}), hub->name());
}

awaitable<json::object> list_cad_clients(CadBridgePtr bridge) {
  json::object out;
  for (auto p : kCadPlatforms) {
    auto hub = bridge->hub(p);
    // Taken per platform and freed at the end of each pass, so the snapshot is consistent within
    // one platform but not across them.
    auto guard = co_await hub->lock.lock();
    json::object o;
    o["connected"] = !hub->client_infos.empty();
    o["listening"] = hub->listening;
    o["port"] = hub->port;
    o["pipeListening"] = hub->pipe_listening;
    auto* newest = newest_cad_client(*hub);
    o["connection"] = newest ? json::value(serialize_cad_client(*newest)) : json::value(nullptr);
    json::array all;
    for (auto& [id, info] : hub->client_infos) all.push_back(serialize_cad_client(info));
    o["connections"] = std::move(all);
    out[cad_platform_name(p)] = std::move(o);
  }
  co_return out;
}

}  // namespace vq::cad
