/*
 * Registers the async handlers that save, list and delete canvas groups and layer sessions on the
 * workshare server. Each handler takes its arguments from the call and checks them, or builds the
 * request body, before it awaits a token, so a refused argument ends the command without a
 * request. Group answers pass through the group readers, while layer session answers go back as
 * the API call returns them.
 */
#include "canvas/commands.hpp"

#include "api/send_mode.hpp"
#include "canvas/groups.hpp"
#include "canvas/layer_sessions.hpp"
#include "canvas/local_rows.hpp"
#include "workshare/frame.hpp"

namespace vq::canvas {

namespace {

using workshare::Services;
using workshare::workshare_token;

void register_group_commands(CommandTable& t) {
  t.async("workshare_groups_list", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto project_id = c.text("projectId");
    api::validate_project_id(project_id);
    auto token = co_await workshare_token(s);
    auto answer = co_await api::list_canvas_groups(*s.api, std::move(token), std::move(project_id));
    co_return read_canvas_group_list(answer);
  });

  t.async("workshare_group_save", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    GroupDraft draft{c.opt_text("id"),        c.text("projectId"),       c.text("name"),
                     c.opt_text("color"),     c.texts("memberIds"),      c.opt_text("comment")};
    // Built before the token is awaited, so a draft that fails a check costs no request. The draft
    // is only read here; its ids are needed again below.
    auto body = build_group_save_body(draft);
    auto token = co_await workshare_token(s);
    json::value answer;
    // A draft with an id updates that group, one without an id creates a new group.
    if (draft.id)
      answer = co_await api::update_canvas_group(*s.api, std::move(token), draft.project_id, *draft.id, std::move(body));
    else
      answer = co_await api::create_canvas_group(*s.api, std::move(token), draft.project_id, std::move(body));
    co_return read_saved_canvas_group(answer);
  });

  t.async("workshare_group_delete", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto id = c.text("id");
    auto project_id = c.opt_text("projectId");
    // The project id check also serves for the group id, and it runs before the split so that the
    // local path is covered too.
    api::validate_project_id(id);
    // Without a project id the group is a local row: it is deleted in the database and no token is
    // needed.
    if (!project_id) {
      auto db = c.state<StudioDb>("db");
      co_await delete_local_row(*db, LocalTable::groups, std::move(id));
      co_return nullptr;
    }
    // A project id that is present but malformed ends the command here; it does not fall back to
    // the local delete.
    api::validate_project_id(*project_id);
    auto token = co_await workshare_token(s);
    co_await api::delete_canvas_group(*s.api, std::move(token), std::move(*project_id), std::move(id));
    co_return nullptr;
  });
}

void register_layer_session_commands(CommandTable& t) {
  t.async("workshare_layer_sessions_list", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto project_id = c.text("projectId");
    api::validate_project_id(project_id);
    auto token = co_await workshare_token(s);
    co_return co_await api::list_layer_sessions(*s.api, std::move(token), std::move(project_id));
  });

  t.async("workshare_layer_session_save", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    // A null payload reaches the payload check, which names what is wrong.
    LayerSessionDraft draft{c.opt_text("id"),          c.text("projectId"), c.text("platform"), c.text("name"),
                            c.any_or_null("payload"), c.opt_text("documentName")};
    auto body = build_layer_session_body(draft);
    auto token = co_await workshare_token(s);
    if (draft.id)
      co_return co_await api::update_layer_session(*s.api, std::move(token), draft.project_id, *draft.id,
                                                   std::move(body));
    co_return co_await api::create_layer_session(*s.api, std::move(token), draft.project_id, std::move(body));
  });

  t.async("workshare_layer_session_delete", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto id = c.text("id");
    // Required here, unlike in the group delete, because a layer session has no local path in this
    // handler.
    auto project_id = c.text("projectId");
    api::validate_project_id(id);
    api::validate_project_id(project_id);
    auto token = co_await workshare_token(s);
    co_await api::delete_layer_session(*s.api, std::move(token), std::move(project_id), std::move(id));
    co_return nullptr;
  });
}

}  // namespace

void register_canvas_commands(CommandTable& t) {
  register_group_commands(t);
  register_layer_session_commands(t);
}

}  // namespace vq::canvas
