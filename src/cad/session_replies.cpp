/*
 * Applies an authenticated plug-in's messages to the shared hub: status reports update the
 * client's info, and replies are matched to requests waiting in pending_data and pending_tools.
 * The handlers take the hub lock, check that the client is still registered, change or collect
 * what they need, and let the lock go before they hand over a value or emit an event. A reply is
 * delivered by taking its sender out of the pending map, so a request is answered at most once.
 * Failures travel through the same senders as ordinary results.
 */
#include "cad/session_replies.hpp"

#include "cad/document_identity.hpp"
#include "cad/registry.hpp"
#include "util/text.hpp"

namespace vq::cad {

namespace {

constexpr std::size_t kMaxOpenDocuments = 64;
constexpr std::size_t kMaxFailureMessage = 500;
constexpr std::string_view kSuperseded = "This connection was superseded by a newer plugin instance.";

using PendingMap = std::unordered_map<std::string, CadPendingRequest>;

// Takes the reply of request_id when the request was sent to this client; a
// request of another client stays untouched. Lock held. The value is sent
// once the lock is let go: the waiter may run on the spot and wants the lock.
CadReply::Sender take_reply(PendingMap& map, const std::string& request_id, const std::string& client_id) {
  // Extracting the node lets the wrong-client case put the same request back without copying it:
  // if B answers a request sent to A, A can still answer later. Unknown ids give an empty sender,
  // and callers call send on it without a check, so it has to tolerate that.
  auto node = map.extract(request_id);
  if (node.empty()) return {};
  if (node.mapped().client_id != client_id) {
    map.insert(std::move(node));
    return {};
  }
  return std::move(node.mapped().reply);
}

bool has_key(const json::value& payload, std::initializer_list<std::string_view> keys) {
  if (!payload.is_object()) return false;
  for (auto k : keys)
    if (payload.as_object().contains(k)) return true;
  return false;
}

std::optional<std::string> string_member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto s = json::get_string(v.as_object(), key);
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

// Case is folded, so "Busy" gives "busy"; a missing or unlisted status becomes "connected".
std::string normalized_status(const json::value& payload) {
  if (auto s = string_member(payload, "status")) {
    auto lower = text::to_lower(*s);
    if (lower == "busy" || lower == "idle" || lower == "error" || lower == "connected") return lower;
  }
  return "connected";
}

// Field set by a status report: when any alias is present (or the report is
// complete) it takes the first usable text, possibly none.
void apply_field(std::optional<std::string>& field, const json::value& payload, bool complete,
                 std::initializer_list<std::string_view> keys) {
  if (complete || has_key(payload, keys)) field = read_cad_text(payload, keys);
}

void apply_status(CadClientInfo& info, CadPlatform platform, const json::value& p) {
  info.status = normalized_status(p);
  info.last_activity = bridge_timestamp_now();
  // Only the boolean true counts. A partial report holding just viewName leaves the document name
  // alone, while the same report marked complete empties it.
  bool complete = p.is_object() && p.as_object().contains("contextComplete") &&
                  p.as_object().at("contextComplete") == json::value(true);
  // Version texts are replaced but not cleared, even by a complete report; pluginVersion below
  // follows the same rule.
  if (auto v = read_cad_text(p, {"cadVersion", "hostVersion"})) info.cad_version = v;
  apply_field(info.document_name, p, complete, {"documentName", "drawingName", "modelName", "fileName", "activeDocument"});
  apply_field(info.document_path, p, complete,
              {"documentPath", "drawingPath", "modelPath", "filePath", "fullPath", "activeDocumentPath"});
  apply_field(info.document_id, p, complete, {"documentId", "documentIdentity"});
  apply_field(info.runtime_document_id, p, complete, {"runtimeDocumentId"});
  apply_field(info.view_name, p, complete, {"viewName", "viewportName", "activeView"});
  if (auto v = read_cad_text(p, {"pluginVersion"})) info.plugin_version = v;

  // Uses the merged fields in info, not the report alone, so it has to follow the apply_field
  // calls: a partial report without a path can still be identified by the path stored earlier.
  auto identity = choose_software_document_identity(cad_platform_name(platform), info.document_id,
                                                    info.document_path, info.runtime_document_id);
  if (identity) {
    info.document_identity_kind = identity->kind;
    info.document_key = identity->key;
  } else {
    info.document_identity_kind.reset();
    info.document_key.reset();
  }

  const json::array* list = nullptr;
  if (p.is_object()) {
    if (auto* d = json::find(p.as_object(), "documents"); d && d->is_array()) list = &d->as_array();
    else if (auto* o = json::find(p.as_object(), "openDocuments"); o && o->is_array()) list = &o->as_array();
  }
  // Without a list the stored documents stay; a list with no usable entry clears them.
  if (list) {
    std::vector<CadOpenDocument> docs;
    // The cap counts entries looked at, not entries kept: of 70 entries the last 6 are ignored
    // even if some before them were unusable.
    for (std::size_t i = 0; i < list->size() && i < kMaxOpenDocuments; ++i)
      if (auto doc = read_cad_open_document(platform, (*list)[i])) docs.push_back(std::move(*doc));
    if (docs.empty()) info.documents.reset();
    else info.documents = std::move(docs);
  }
}

std::string clean_failure_message(std::string_view m) {
  // Tabs and line breaks are removed, not replaced, and before the cut, so they do not use up the
  // 500 scalars: "a\nb" becomes "ab".
  std::string kept;
  for (char c : m)
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  return std::string(text::cut_scalars(kept, kMaxFailureMessage));
}

}  // namespace

json::object cad_error_payload(std::string_view code, std::string_view message) {
  json::object o;
  o["code"] = code;
  o["message"] = message;
  return o;
}

std::optional<CadOpenDocument> read_cad_open_document(CadPlatform platform, const json::value& entry) {
  auto name = read_cad_text(entry, {"name", "documentName", "drawingName"});
  auto path = read_cad_text(entry, {"path", "documentPath", "drawingPath"});
  auto doc_id = read_cad_text(entry, {"documentId", "documentIdentity"});
  auto runtime_id = read_cad_text(entry, {"runtimeDocumentId"});
  if (!name && !path && !doc_id && !runtime_id) return std::nullopt;
  CadOpenDocument d;
  d.name = name;
  d.path = path;
  if (auto id = choose_software_document_identity(cad_platform_name(platform), doc_id, path, runtime_id)) {
    d.document_key = id->key;
    d.document_identity_kind = id->kind;
  }
  d.runtime_document_id = runtime_id;
  if (entry.is_object())
    if (auto a = json::get_bool(entry.as_object(), "active")) d.active = *a;
  return d;
}

awaitable<void> handle_cad_status(const CadSessionContext& c, const json::value& payload) {
  {
    auto guard = co_await lock_cad_hub(*c.hub);
    if (!c.hub->clients.count(c.client_id)) co_return;
    if (auto it = c.hub->client_infos.find(c.client_id); it != c.hub->client_infos.end())
      apply_status(it->second, c.hub->platform, payload);
  }
  co_await emit_cad_connection_changed(c.app, c.hub, true);
}

awaitable<void> handle_cad_data(const CadSessionContext& c, const json::value& payload) {
  // Stays null when the payload has no data, and the waiter is then sent that null.
  json::value data = nullptr;
  if (payload.is_object())
    if (auto* d = json::find(payload.as_object(), "data")) data = *d;
  auto request_id = string_member(payload, "requestId");
  CadReply::Sender reply;
  {
    auto guard = co_await lock_cad_hub(*c.hub);
    if (!c.hub->clients.count(c.client_id)) {
      // Lets the lock go early, since the guard would otherwise last until the coroutine returns,
      // with the frame queued under it.
      guard.reset();
      enqueue_cad_frame(c.out, make_cad_message("error", cad_error_payload("SUPERSEDED", kSuperseded)), c.hub->name());
      co_return;
    }
    if (auto it = c.hub->client_infos.find(c.client_id); it != c.hub->client_infos.end()) {
      auto& info = it->second;
      info.last_activity = bridge_timestamp_now();
      // Fills a gap only: a name already known from a status report is kept. The project's name is
      // tried before the file-like names.
      if (!info.document_name) {
        std::optional<std::string> name;
        if (data.is_object())
          if (auto* project = json::find(data.as_object(), "project")) name = read_cad_text(*project, {"name"});
        if (!name) name = read_cad_text(data, {"fileName", "drawingName", "modelName"});
        info.document_name = name;
      }
    }
    if (request_id) reply = take_reply(c.hub->pending_data, *request_id, c.client_id);
  }
  reply.send(std::move(data));
  json::object ack;
  // The acknowledgement goes out even when no request matched; a missing id is echoed as null.
  ack["requestId"] = request_id ? json::value(*request_id) : json::value(nullptr);
  ack["timestamp"] = bridge_timestamp_now();
  enqueue_cad_frame(c.out, make_cad_message("cad:data:received", std::move(ack)), c.hub->name());
}

awaitable<void> handle_cad_tool_started(const CadSessionContext& c, const json::value& payload) {
  auto request_id = string_member(payload, "requestId");
  auto tool_name = string_member(payload, "toolName");
  if (!request_id || !tool_name || !is_strict_cad_identifier(*request_id) || !is_strict_cad_identifier(*tool_name))
    co_return;
  auto guard = co_await lock_cad_hub(*c.hub);
  if (!c.hub->clients.count(c.client_id)) co_return;
  // Checked against the client as in take_reply, so a plug-in cannot mark another's request as
  // started. The request stays in the map, waiting for its result.
  if (auto it = c.hub->pending_tools.find(*request_id);
      it != c.hub->pending_tools.end() && it->second.client_id == c.client_id)
    it->second.started = true;
}

awaitable<void> handle_cad_tool_result(const CadSessionContext& c, const json::value& payload) {
  auto request_id = string_member(payload, "requestId");
  if (!request_id) co_return;
  CadReply::Sender reply;
  {
    auto guard = co_await lock_cad_hub(*c.hub);
    // If the client is gone, the request stays in pending_tools and reply stays empty.
    if (c.hub->clients.count(c.client_id)) reply = take_reply(c.hub->pending_tools, *request_id, c.client_id);
  }
  reply.send(payload);
}

awaitable<void> handle_cad_failure(const CadSessionContext& c, const json::value& payload) {
  json::value details = nullptr;
  if (payload.is_object())
    if (auto* d = json::find(payload.as_object(), "details")) details = *d;
  auto request_id = string_member(details, "requestId");
  auto request_type = string_member(details, "requestType").value_or("");
  auto message = clean_failure_message(string_member(payload, "message").value_or("CAD plugin request failed"));
  if (!request_id || !is_strict_cad_identifier(*request_id)) co_return;
  CadReply::Sender reply;
  json::value value;
  {
    auto guard = co_await lock_cad_hub(*c.hub);
    if (!c.hub->clients.count(c.client_id)) co_return;
    // A data waiter receives the failure as an ordinary value and has to look for the
    // "__velqorError" key.
    if (request_type == "data") {
      reply = take_reply(c.hub->pending_data, *request_id, c.client_id);
      value = json::object{{"__velqorError", message}};
    } else if (request_type == "tool") {
      reply = take_reply(c.hub->pending_tools, *request_id, c.client_id);
      // Shaped like a tool result, so the waiter can read success and error in one place; toolName
      // gets a fixed word because no name is read from the message. Another request type takes no
      // sender and leaves the request pending.
      json::object v;
      v["requestId"] = *request_id;
      v["toolName"] = "unknown";
      v["success"] = false;
      v["error"] = message;
      v["executionTimeMs"] = 0;
      value = std::move(v);
    }
  }
  reply.send(std::move(value));
}

}  // namespace vq::cad
