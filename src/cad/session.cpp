/*
 * Runs one plug-in connection from the request for a token to the removal of its registration.
 * Until the token is accepted, the wait for a message races a single deadline; afterwards messages
 * go to the handlers, which share the context ctx. A successful login enters the client in the
 * hub's clients and client_infos, which the handlers use as well, so the hub lock is taken for
 * those changes and let go before state is published. Breaking out of the loop leads to the block
 * that takes the entry out again.
 */
#include "cad/session.hpp"

#include "cad/document_identity.hpp"
#include "cad/registry.hpp"
#include "cad/session_replies.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace vq::cad {

namespace {

constexpr std::string_view kInvalidToken =
    "Invalid session token. Restart the CAD plugin to pick up the current bridge.json.";
constexpr std::string_view kAuthTimeout = "Authentication timed out. Reconnect using the current bridge descriptor.";

void send(const CadOutSender& out, const CadHubPtr& hub, std::string type, json::object payload) {
  enqueue_cad_frame(out, make_cad_message(std::move(type), std::move(payload)), hub->name());
}

void send_error(const CadOutSender& out, const CadHubPtr& hub, std::string_view code, std::string_view message) {
  send(out, hub, "error", cad_error_payload(code, message));
}

std::string payload_token(const json::value& payload) {
  if (!payload.is_object()) return {};
  auto t = json::get_string(payload.as_object(), "token");
  return t ? std::string(*t) : std::string();
}

// The client id stands in as the runtime document id until a status report supplies document
// fields.
CadClientInfo fresh_client_info(const CadSessionHub& hub, const std::string& client_id) {
  CadClientInfo info;
  info.client_id = client_id;
  info.platform = hub.platform;
  info.connected_at = bridge_timestamp_now();
  info.last_activity = info.connected_at;
  info.status = "connected";
  if (auto key = build_software_document_identity(hub.name(), "runtime", client_id)) info.document_key = *key;
  info.document_identity_kind = "runtime";
  info.runtime_document_id = client_id;
  return info;
}

}  // namespace

awaitable<void> run_cad_session(AppPtr app, std::string client_id, CadBridgePtr bridge, CadHubPtr hub,
                                CadSessionIo io) {
  using namespace asio::experimental::awaitable_operators;
  const auto& out = io.outgoing;
  send(out, hub, "auth:required", json::object{{"message", "Please authenticate with session token"}});
  // Started once and not rearmed, so messages sent before login, readable or not, do not extend
  // the time allowed.
  asio::steady_timer deadline(co_await asio::this_coro::executor, bridge->timings().auth_deadline);
  bool authenticated = false;
  CadSessionContext ctx{app, client_id, bridge, hub, out};

  for (;;) {
    std::optional<std::string> text;
    if (!authenticated) {
      // The operator resumes with whichever side finishes first and cancels the other; index 0 is
      // a message, index 1 the deadline.
      auto r = co_await (io.incoming.pop() || deadline.async_wait(use_awaitable));
      if (r.index() == 1) {
        log::f("[cad] {} auth timed out", hub->name());
        send(out, hub, "auth:error", cad_error_payload("AUTH_TIMEOUT", kAuthTimeout));
        // Queued behind the error frame, so the plug-in is sent the reason before the request to
        // close.
        enqueue_cad_frame(out, CadCloseRequest{}, hub->name());
        break;
      }
      text = std::move(std::get<0>(r));
    } else {
      text = co_await io.incoming.pop();
    }
    // An empty optional marks the end of the incoming queue.
    if (!text) break;

    auto msg = read_cad_message(*text);
    if (!msg) {
      send_error(out, hub, "PARSE_ERROR", "Failed to parse message");
      continue;
    }
    const auto& type = msg->type;
    if (type == "auth") {
      if (authenticated) {
        send_error(out, hub, "ALREADY_AUTHENTICATED", "This connection is already authenticated.");
        continue;
      }
      // Compares in constant time, so the duration does not tell how many leading characters
      // matched.
      if (!crypto::constant_time_equals(payload_token(msg->payload), bridge->session_token)) {
        log::f("[cad] {} auth: token mismatch, rejecting", hub->name());
        send(out, hub, "auth:error", cad_error_payload("INVALID_TOKEN", kInvalidToken));
        enqueue_cad_frame(out, CadCloseRequest{}, hub->name());
        break;
      }
      // A refused admission queues only the close request, with no error frame.
      if (io.admit && !io.admit()) {
        enqueue_cad_frame(out, CadCloseRequest{}, hub->name());
        break;
      }
      authenticated = true;
      // Raised before the hub lock is awaited, so a transport that watches the flag need not wait
      // for the registration.
      if (io.authenticated) io.authenticated->store(true);
      {
        auto guard = co_await lock_cad_hub(*hub);
        hub->clients[client_id] = CadClientEntry{client_id, out, io.close_signal, 0};
        hub->client_infos[client_id] = fresh_client_info(*hub, client_id);
      }
      json::object ok;
      ok["sessionId"] = client_id;
      ok["protocolVersion"] = kCadProtocolVersion;
      ok["userId"] = client_id;
      ok["email"] = kCadPlaceholderEmail;
      send(out, hub, "auth:success", std::move(ok));
      log::f("[cad] {} plugin authenticated: {}", hub->name(), client_id);
      co_await publish_cad_bridge_state(app, bridge, hub, true);
    } else if (type == "pong") {
      auto guard = co_await lock_cad_hub(*hub);
      if (auto it = hub->clients.find(client_id); it != hub->clients.end()) it->second.missed_pongs = 0;
    } else if (type == "cad:data") {
      if (!authenticated) send_error(out, hub, "UNAUTHORIZED", "Authentication required");
      else co_await handle_cad_data(ctx, msg->payload);
    } else if (type == "cad:status" || type == "cad:tool-started" || type == "cad:tool-result" || type == "error") {
      // Dropped without an answer, unlike cad:data before login, which gets UNAUTHORIZED.
      if (!authenticated) continue;
      if (type == "cad:status") co_await handle_cad_status(ctx, msg->payload);
      else if (type == "cad:tool-started") co_await handle_cad_tool_started(ctx, msg->payload);
      else if (type == "cad:tool-result") co_await handle_cad_tool_result(ctx, msg->payload);
      else co_await handle_cad_failure(ctx, msg->payload);
    } else {
      send_error(out, hub, "UNKNOWN_MESSAGE_TYPE", "Unknown: " + type);
    }
  }

  bool removed = false;
  {
    auto guard = co_await lock_cad_hub(*hub);
    // The entry is missing when login never succeeded or when it was already removed elsewhere; in
    // both cases nothing is published.
    if (hub->clients.count(client_id)) {
      log::f("[cad] {} plugin disconnected: {}", hub->name(), client_id);
      removed = remove_cad_client_locked(*hub, client_id);
    }
  }
  if (removed) co_await publish_cad_bridge_state(app, bridge, hub, false);
}

}  // namespace vq::cad
