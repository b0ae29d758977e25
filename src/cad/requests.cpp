/*
 * Sends data requests and tool calls to a connected plug-in and waits for the answer to the
 * recorded request. Both paths choose a client, record a pending entry with the reply sender and
 * queue the frame in one hold of the hub's lock, then wait with the lock free. A wait ends with a
 * value, as closed when the entry is dropped, or by time-out, and a release object clears any
 * entry left over. Tool calls go through up to three waits, because work that has started may
 * still commit. Withdrawal uses the same pending table and refuses once an entry is marked
 * started.
 */
#include "cad/requests.hpp"

#include <fmt/format.h>

#include "cad/script_check.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::cad {

namespace {

using PendingMap = std::unordered_map<std::string, CadPendingRequest>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kQueueFullOrClosing = "plugin outgoing queue is full or closing";

// Removes the waiter's own entry when it is still there; never waits for the
// lock (a busy lock hands the removal to a background task).
class ReleaseRecord {
 public:
  ReleaseRecord(CadHubPtr hub, std::string request_id, std::string token, bool tool)
      : hub_(std::move(hub)), id_(std::move(request_id)), token_(std::move(token)), tool_(tool) {}
  ReleaseRecord(const ReleaseRecord&) = delete;
  // A destructor cannot await the lock, so it tries once and otherwise leaves the removal to a
  // task.
  ~ReleaseRecord() {
    if (auto guard = hub_->lock.try_lock()) {
      remove(*hub_, id_, token_, tool_);
      return;
    }
    // The captures are copies because this object may be gone before the task gets the lock.
    spawn(hub_->executor, [hub = hub_, id = id_, token = token_, tool = tool_]() -> awaitable<void> {
      auto guard = co_await lock_cad_hub(*hub);
      remove(*hub, id, token, tool);
    });
  }
  // Lock held: removes the entry only when it is still this waiter's own.
  static void remove(CadSessionHub& hub, const std::string& id, const std::string& token, bool tool) {
    auto& map = tool ? hub.pending_tools : hub.pending_data;
    // The token guards against a reused request id. If one call with id r1 has lost its entry and
    // a second call has recorded r1 again, the first call's late cleanup sees a different token
    // and leaves the new entry alone.
    if (auto it = map.find(id); it != map.end() && it->second.entry_token == token) map.erase(it);
  }
  // For callers already holding the lock, where the destructor's try_lock would fail. The
  // destructor's later pass finds no matching entry and does nothing.
  void remove_locked() const { remove(*hub_, id_, token_, tool_); }

 private:
  CadHubPtr hub_;
  std::string id_, token_;
  bool tool_;
};

std::string disconnect_text(std::string_view platform) {
  return fmt::format(
      "OUTCOME_UNKNOWN: {} plugin disconnected before reporting the tool's final result; the operation may have "
      "started or committed, so do not retry automatically",
      platform);
}

}  // namespace

// Lock held: chooses the client, checks capacity (and, for tools, a reused
// id) and records the pending entry under the request id.
static CadResult<CadClientEntry*> insert_pending(CadSessionHub& hub, const std::optional<std::string>& client_id,
                                                 bool tool, const std::string& request_id, const std::string& token,
                                                 CadReply::Sender reply) {
  auto chosen = select_cad_client(hub, client_id);
  if (!chosen) return chosen;
  auto* entry = *chosen;
  // Checked before anything is recorded, so a refusal leaves the tables as they were.
  if (auto full = check_cad_request_capacity(hub, entry->client_id)) return cad_error(*full);
  // A tool's id can come from the caller, so it may repeat. Overwriting the entry would destroy
  // the first waiter's sender and end its wait as if the plug-in had gone. Data requests use a
  // fresh UUID and skip this.
  if (tool && (hub.pending_tools.count(request_id) || hub.pending_data.count(request_id)))
    return cad_error("duplicate CAD request id");
  auto& map = tool ? hub.pending_tools : hub.pending_data;
  map[request_id] = CadPendingRequest{entry->client_id, std::move(reply), token, false};
  return entry;
}

// An id that is blank after trimming counts as not given: " a1 " looks up a1, while "  " falls
// through to the choice by count. Without an id exactly one client must be connected, so a request
// never goes to an arbitrary one. The pointer leads into hub.clients and is good only while the
// lock is held.
CadResult<CadClientEntry*> select_cad_client(CadSessionHub& hub, const std::optional<std::string>& client_id) {
  if (client_id) {
    auto trimmed = std::string(text::trim(*client_id));
    if (!trimmed.empty()) {
      auto it = hub.clients.find(trimmed);
      if (it == hub.clients.end()) return cad_error(fmt::format("{} client is not connected: {}", hub.name(), trimmed));
      return &it->second;
    }
  }
  if (hub.clients.size() == 1) return &hub.clients.begin()->second;
  if (hub.clients.empty()) return cad_error(fmt::format("{} plugin is not connected", hub.name()));
  return cad_error(fmt::format("{} has multiple connected plugin instances; pass clientId", hub.name()));
}

// Data requests and tools share both limits. A client with 20 data requests and 12 tools pending
// has 32 and is refused the next one, and 64 pending on the platform refuse even an idle client.
// The caller must insert in the same hold of the lock, or two requests could both take the last
// slot.
std::optional<std::string> check_cad_request_capacity(const CadSessionHub& hub, const std::string& client_id) {
  if (hub.pending_data.size() + hub.pending_tools.size() >= kCadPendingPerPlatform)
    return fmt::format("CAD request capacity reached ({} per platform)", kCadPendingPerPlatform);
  std::size_t mine = 0;
  for (auto* m : {&hub.pending_data, &hub.pending_tools})
    for (auto& [id, p] : *m)
      if (p.client_id == client_id) ++mine;
  if (mine >= kCadPendingPerClient) return fmt::format("CAD request capacity reached ({} per client)", kCadPendingPerClient);
  return std::nullopt;
}

// False means only that the frame was not queued. A closed queue needs nothing more, while a full
// one also signals the client to close. The entry itself is not erased here.
bool send_cad_frame_or_close(const CadClientEntry& entry, CadMessage message, std::string_view platform) {
  switch (entry.outgoing.try_push(std::move(message))) {
    case PushResult::ok:
      return true;
    case PushResult::closed:
      return false;
    case PushResult::full:
      log::f("[cad] {}: outgoing queue full ({}); closing slow client", platform, kCadOutgoingCapacity);
      entry.close_signal->cancel();
      return false;
  }
  return false;
}

CadResult<json::value> validate_cad_tool_parameters(json::value value) {
  if (!value.is_object()) return cad_error("tool parameters must be a JSON object");
  // The limit applies to the serialized text, not to the value in memory; exactly 2097152 bytes
  // still passes.
  if (json::write(value).size() > kCadMaxToolParameterBytes) return cad_error("tool parameters are too large");
  return value;
}

// The match is exact and case-sensitive, so "All" is refused.
CadResult<std::string> parse_request_scope(std::string_view text) {
  if (text == "currentView" || text == "selection" || text == "all") return std::string(text);
  return cad_error("request scope must be currentView, selection, or all");
}

awaitable<CadResult<json::value>> request_cad_data(CadBridgePtr bridge, std::string platform,
                                                  std::optional<std::string> client_id, std::string scope) {
  auto hub = bridge->hub(platform);
  if (!hub) co_return cad_error("unknown platform: " + platform);
  auto request_id = crypto::uuid_v4();
  auto token = crypto::uuid_v4();
  auto [reply, waiter] = CadReply::make(bridge->executor());
  {
    auto guard = co_await lock_cad_hub(*hub);
    // The entry goes in before the frame is queued, so even an immediate answer has something to
    // match.
    auto chosen = insert_pending(*hub, client_id, false, request_id, token, std::move(reply));
    if (!chosen) co_return chosen.error();
    auto* entry = *chosen;
    json::object payload;
    payload["scope"] = scope;
    payload["requestId"] = request_id;
    if (entry->outgoing.try_push(make_cad_message("cad:request-data", std::move(payload))) != PushResult::ok) {
      // The release object does not exist yet, so a failed push has to take the entry back by
      // hand.
      hub->pending_data.erase(request_id);
      co_return cad_error(std::string(kQueueFullOrClosing));
    }
  }
  // Built only once the entry is recorded and the frame queued. From here on any exit, an
  // exception included, removes the entry.
  ReleaseRecord release(hub, request_id, token, false);
  auto got = co_await waiter.wait_for(bridge->timings().data_timeout);
  switch (got.outcome) {
    case CadReply::Outcome::value: {
      auto& v = *got.value;
      // A plug-in reports failure as an ordinary value: an object whose marker member is a string
      // becomes an error with that text. If the member is missing or not a string, the object is
      // returned as data.
      if (v.is_object())
        if (auto* e = json::find(v.as_object(), "__velqorError"); e && e->is_string())
          co_return cad_error(std::string(e->as_string()));
      co_return std::move(v);
    }
    case CadReply::Outcome::closed:
      co_return cad_error("request cancelled (plugin disconnected)");
    case CadReply::Outcome::timeout: {
      auto guard = co_await lock_cad_hub(*hub);
      // Removing it under the lock frees the capacity slot before the caller sees the time-out.
      release.remove_locked();
      co_return cad_error(fmt::format("{} data request timed out", platform));
    }
  }
  co_return cad_error("request cancelled (plugin disconnected)");
}

awaitable<CadResult<json::value>> execute_cad_tool(CadBridgePtr bridge, std::string platform,
                                                  std::optional<std::string> client_id, std::string tool_name,
                                                  json::value parameters, std::uint64_t timeout_seconds) {
  co_return co_await execute_cad_tool_with_request_id(std::move(bridge), std::move(platform), std::move(client_id),
                                                      std::move(tool_name), std::move(parameters), crypto::uuid_v4(),
                                                      timeout_seconds);
}

awaitable<CadResult<json::value>> execute_cad_tool_with_request_id(CadBridgePtr bridge, std::string platform,
                                                                  std::optional<std::string> client_id,
                                                                  std::string tool_name, json::value parameters,
                                                                  std::string request_id,
                                                                  std::uint64_t timeout_seconds) {
  // Runs before an entry exists, so a refused script takes no slot and never reaches the plug-in.
  if (auto refused = check_cad_script_code(platform, tool_name, parameters)) co_return cad_error(*refused);
  auto hub = bridge->hub(platform);
  if (!hub) co_return cad_error("unknown platform: " + platform);
  auto token = crypto::uuid_v4();
  auto [reply, waiter] = CadReply::make(bridge->executor());
  {
    auto guard = co_await lock_cad_hub(*hub);
    auto chosen = insert_pending(*hub, client_id, true, request_id, token, std::move(reply));
    if (!chosen) co_return chosen.error();
    auto* entry = *chosen;
    json::object payload;
    payload["toolName"] = tool_name;
    payload["parameters"] = std::move(parameters);
    payload["requestId"] = request_id;
    if (entry->outgoing.try_push(make_cad_message("cad:execute-tool", std::move(payload))) != PushResult::ok) {
      // The frame never got into the queue, so the tool cannot have run, and the error carries no
      // OUTCOME_UNKNOWN.
      hub->pending_tools.erase(request_id);
      co_return cad_error(std::string(kQueueFullOrClosing));
    }
  }
  ReleaseRecord release(hub, request_id, token, true);
  const auto& t = bridge->timings();

  // Whether our own entry is still pending and marked started. Lock held.
  auto own_entry = [&]() -> CadPendingRequest* {
    // Compares the token as well as the id, since a caller's id may have been recorded again by
    // another call. The pointer must not outlive the lock.
    auto it = hub->pending_tools.find(request_id);
    return (it != hub->pending_tools.end() && it->second.entry_token == token) ? &it->second : nullptr;
  };

  // The caller's seconds, clamped so the product never overflows.
  auto first_wait = t.tool_second * static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_seconds, 1ull << 32));
  // The cap is 4294967296 seconds. If tool_second is one second held in nanoseconds, that makes
  // about 4.3e18, below the signed 64-bit limit of about 9.2e18.
  auto got = co_await waiter.wait_for(first_wait);
  if (got.outcome == CadReply::Outcome::value) co_return std::move(*got.value);
  // Closed means the entry was dropped, with its client or by a withdrawal. The frame had already
  // been queued, so the tool may have run and the text must not invite a retry.
  if (got.outcome == CadReply::Outcome::closed) co_return cad_error(disconnect_text(platform));

  // A started tool is sent no cancel and goes straight to the last wait. A missing entry counts as
  // not started.
  bool started;
  {
    auto guard = co_await lock_cad_hub(*hub);
    auto* e = own_entry();
    started = e && e->started;
  }
  if (!started) {
    {
      auto guard = co_await lock_cad_hub(*hub);
      // Entry and client are looked up afresh because the lock was free in between. The send
      // result is not needed: if the cancel cannot go out, the next wait still ends as closed or
      // by time-out.
      if (auto* e = own_entry())
        if (auto c = hub->clients.find(e->client_id); c != hub->clients.end())
          send_cad_frame_or_close(c->second, make_cad_message("cad:cancel-tool", json::object{{"requestId", request_id}}),
                                  platform);
    }
    got = co_await waiter.wait_for(t.cancel_grace);
    if (got.outcome == CadReply::Outcome::value) co_return std::move(*got.value);
    if (got.outcome == CadReply::Outcome::closed) co_return cad_error(disconnect_text(platform));
    {
      auto guard = co_await lock_cad_hub(*hub);
      auto* e = own_entry();
      // Read again because the plug-in may have started the tool while the cancel was on its way;
      // then the call moves on to the last wait instead of giving up.
      started = e && e->started;
      if (!started) {
        // Done in the same hold of the lock as the check, so the entry cannot become started
        // between the two.
        release.remove_locked();
        co_return cad_error(fmt::format(
            "OUTCOME_UNKNOWN: {} tool did not acknowledge cancellation after the {}s timeout; it may still start or "
            "commit, so do not retry automatically",
            platform, timeout_seconds));
      }
    }
  }
  // Reached only for a started tool. With a timeout of 30 the caller may wait 30 seconds, then
  // cancel_grace if the start was not yet marked, then up to started_grace.
  got = co_await waiter.wait_for(t.started_grace);
  if (got.outcome == CadReply::Outcome::value) co_return std::move(*got.value);
  if (got.outcome == CadReply::Outcome::closed) co_return cad_error(disconnect_text(platform));
  {
    auto guard = co_await lock_cad_hub(*hub);
    release.remove_locked();
  }
  co_return cad_error(fmt::format(
      "OUTCOME_UNKNOWN: {} tool started but did not report its final outcome within {}s; it may still commit, so do "
      "not retry automatically",
      platform, kCadStartedGraceSeconds));
}

awaitable<CadResult<CadToolWithdrawal>> cancel_pending_cad_tool(CadBridgePtr bridge, std::string platform,
                                                               std::string request_id) {
  auto hub = bridge->hub(platform);
  if (!hub) co_return cad_error("unknown platform: " + platform);
  // Held to the end, so the entry cannot become started between the check and the cancel, and the
  // iterator stays valid for the erase.
  auto guard = co_await lock_cad_hub(*hub);
  auto it = hub->pending_tools.find(request_id);
  if (it == hub->pending_tools.end()) co_return cad_error("실행 중인 CAD 도구 요청을 찾지 못했습니다");
  if (it->second.started) co_return cad_error("TOOL_ALREADY_RUNNING: CAD 작업이 이미 시작되어 안전하게 취소할 수 없습니다");
  auto c = hub->clients.find(it->second.client_id);
  // After a sent cancel the entry stays, because the waiting call still needs it to receive the
  // plug-in's answer.
  if (c != hub->clients.end() &&
      send_cad_frame_or_close(c->second, make_cad_message("cad:cancel-tool", json::object{{"requestId", request_id}}),
                              platform))
    co_return CadToolWithdrawal::cancel_sent;
  // No way left to the plug-in: the request goes now, as it would when the
  // session ends, and its waiter learns at once that no answer comes.
  hub->pending_tools.erase(it);
  // Covers a client no longer in the table, a queue already closed, and a full queue whose client
  // has just been told to close.
  co_return CadToolWithdrawal::connection_closing;
}

}  // namespace vq::cad
