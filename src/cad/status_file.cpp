/*
 * Turns the state of the hubs into bridge.json and keeps that file current. Each write goes
 * through write_status_snapshot, which holds status_lock from collecting the hubs until the
 * blocking write has ended. bridge_status_json makes the first attempt; when it fails, a single
 * background loop writes fresh snapshots until one lands. An exit intent is recorded on the
 * bridge, so later snapshots carry it too.
 */
#include "cad/status_file.hpp"

#include <unistd.h>

#include <algorithm>

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/staged_file.hpp"

namespace vq::cad {

namespace {

json::object transport_status(const CadSessionHub& h) {
  json::object o;
  o["listening"] = h.listening;
  o["endpoint"] = "ws://127.0.0.1:" + std::to_string(h.port);
  if (h.last_error) {
    o["lastErrorCode"] = h.last_error->code;
    o["lastErrorMessage"] = h.last_error->message;
  }
  // The pipe wins whenever it listens, whatever the WebSocket state; "tcp" is also the answer when
  // neither transport is up.
  o["preferredTransport"] = h.pipe_listening ? "pipe" : "tcp";
  o["pipeName"] = cad_pipe_name(h.platform);
  o["pipeListening"] = h.pipe_listening;
  if (h.pipe_last_error) {
    o["pipeLastErrorCode"] = h.pipe_last_error->code;
    o["pipeLastErrorMessage"] = h.pipe_last_error->message;
  }
  return o;
}

// True when the file on disk belongs to another instance of the application.
bool held_by_other_instance(const fs::stdfs::path& file, const std::string& own_instance) {
  auto text = fs::read_file(file);
  // A file that is missing, unreadable, not a JSON object or without an instanceId counts as
  // nobody's, so the exit write goes ahead.
  if (!text) return false;
  auto v = json::try_parse(*text);
  if (!v || !v->is_object()) return false;
  auto id = json::get_string(v->as_object(), "instanceId");
  return id && *id != own_instance;
}

}  // namespace

json::object build_cad_bridge_status(const CadBridge& bridge, const std::vector<json::object>& transports,
                                     const std::vector<std::uint16_t>& ports,
                                     const std::optional<std::pair<std::string, std::string>>& exit) {
  json::object s;
  s["bridgeSchemaVersion"] = 3u;
  s["sessionToken"] = bridge.session_token;
  s["protocolVersion"] = kCadProtocolVersion;
  s["desktopVersion"] = bridge.desktop_version;
  s["instanceId"] = bridge.instance_id;
  json::object port_obj;
  // Both vectors are indexed by cad_platform_index and must hold an entry for each platform.
  for (auto p : kCadPlatforms) port_obj[cad_platform_name(p)] = ports[cad_platform_index(p)];
  s["ports"] = std::move(port_obj);
  s["startedAt"] = bridge.started_at;
  s["desktopPid"] = static_cast<std::uint32_t>(::getpid());
  s["updatedAt"] = bridge_timestamp_now();
  if (exit) {
    s["shutdownIntent"] = exit->first;
    // A fresh intent takes its time right after updatedAt.
    s["shutdownAt"] = exit->second.empty() ? bridge_timestamp_now() : exit->second;
  }
  json::object status;
  for (auto p : kCadPlatforms) status[cad_platform_name(p)] = transports[cad_platform_index(p)];
  s["status"] = std::move(status);
  return s;
}

void write_bridge_status(const json::object& status) {
  auto dir = fs::studio_data_dir();
  if (!dir) throw Error("APPDATA not set");
  fs::ensure_dir(*dir, 0700);
  auto file = *dir / "bridge.json";
  // Only a snapshot with an exit intent asks who owns the file. A running instance takes it over,
  // but a leaving one must not mark the descriptor of another instance as shut down. This early
  // return counts as a successful write, so no retry follows.
  if (auto* intent = json::find(status, "shutdownIntent"); intent && intent->is_string()) {
    auto own = json::get_string(status, "instanceId");
    if (own && held_by_other_instance(file, std::string(*own))) return;
  }
  // The file holds the session token, hence the owner-only mode.
  fs::atomic_write(file, json::write_pretty(status), 0600);
}

namespace {

// One snapshot, one write; the error text when it failed.
awaitable<std::optional<std::string>> write_status_snapshot(const CadBridgePtr& bridge,
                                                            const std::optional<std::string>& intent) {
  // One writer at a time, snapshot taken under the writer lock: the file on
  // disk always ends as the newest snapshot.
  auto writer = co_await bridge->status_lock.lock();
  std::vector<json::object> transports(kCadPlatformCount);
  std::vector<std::uint16_t> ports(kCadPlatformCount);
  for (auto p : kCadPlatforms) {
    auto hub = bridge->hub(p);
    // Locks nest in one order: status_lock outside, then one hub's lock at a time, so port and
    // transport state of a hub match.
    auto guard = co_await hub->lock.lock();
    ports[cad_platform_index(p)] = hub->port;
    transports[cad_platform_index(p)] = transport_status(*hub);
  }
  // The empty time asks build_cad_bridge_status for a fresh stamp, which is stored back below. A
  // retry 250 ms later passes no intent, yet still writes the same intent with the first attempt's
  // shutdownAt.
  if (intent) bridge->recorded_exit = std::make_pair(*intent, std::string());
  auto status = build_cad_bridge_status(*bridge, transports, ports, bridge->recorded_exit);
  if (intent) bridge->recorded_exit->second = std::string(status.at("shutdownAt").as_string());
  auto job = [status = std::move(status)]() -> std::optional<std::string> {
    try {
      write_bridge_status(status);
      return std::nullopt;
    } catch (const std::exception& e) {
      log::f("[cad] bridge.json write failed: {}", e.what());
      return std::string(e.what());
    }
  };
  std::optional<std::string> failure;
  try {
    // The job turns its own exceptions into text; the catch here is for a failure to run it at
    // all.
    failure = co_await run_blocking(job);
  } catch (const std::exception& e) {
    log::f("[cad] bridge.json write task failed: {}", e.what());
    failure = e.what();
  }
  bridge->status_write_failing = failure.has_value();
  co_return failure;
}

// Writes again, waiting longer each time, until a write succeeds: plug-ins
// that read a stale file would knock at a dead bridge.
awaitable<void> retry_bridge_status(CadBridgePtr bridge) {
  asio::steady_timer timer(bridge->executor());
  // The waits run 250, 500, 1000, 2000, 4000, 8000 and then 15000 ms, since 16000 is cut to the
  // last value.
  for (auto delay = kStatusRetryFirst;; delay = std::min(delay * 2, kStatusRetryLast)) {
    timer.expires_after(delay);
    co_await timer.async_wait(use_awaitable);
    if (auto failure = co_await write_status_snapshot(bridge, std::nullopt)) {
      if (bridge->status_write_failed) bridge->status_write_failed(*failure);
      continue;
    }
    // The flag must fall before the failure mark is read. In the other order, a write failing in
    // between would see a loop running and start none, while this loop left. If the exchange finds
    // the flag set again, a newer loop has taken over.
    bridge->status_retry_running = false;
    // A write that failed meanwhile found this loop still running.
    if (!bridge->status_write_failing || bridge->status_retry_running.exchange(true)) co_return;
    // The loop step doubles this 125 ms, so the next wait is 250 ms again.
    delay = kStatusRetryFirst / 2;
  }
}

}  // namespace

awaitable<void> bridge_status_json(CadBridgePtr bridge, std::optional<std::string> intent) {
  auto failure = co_await write_status_snapshot(bridge, intent);
  // Without a data folder there is nothing to wait for.
  if (!failure || !fs::studio_data_dir()) co_return;
  if (bridge->status_write_failed) bridge->status_write_failed(*failure);
  // One loop is enough for several failed callers, because it takes a new snapshot for each
  // attempt.
  if (bridge->status_retry_running.exchange(true)) co_return;
  asio::co_spawn(bridge->executor(), retry_bridge_status(bridge), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (...) {
      log::f("[cad] bridge.json retry failed: {}", current_exception_text());
    }
  });
}

LeftoverRule status_file_leftover_rule() {
  return {[] { return fs::studio_data_dir(); },
          [](std::string_view name) { return fs::is_staged_temp_name_of(name, "bridge.json"); }, LeftoverKind::file,
          nullptr};
}

}  // namespace vq::cad
