// The window "main": an undecorated GTK window holding one WebKit web view
// that shows the embedded front end from the app's own scheme.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstring>

#include "app/shell/assets.hpp"
#include "app/shell/capability.hpp"
#include "app/shell/config.hpp"
#include "app/shell/file_drop_uris.hpp"
#include "app/shell/ipc_call.hpp"
#include "desktop/bridge_script.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/shell.hpp"
#include "runtime/async.hpp"
#include "studio/setup.hpp"
#include "util/log.hpp"

// A benchmark's build of this module (bench/) serves a baseline resource of
// its own here; the shipped module has no such symbol, and none is served.
extern "C" __attribute__((weak, visibility("hidden"))) bool velqor_bench_scheme_request(WebKitURISchemeRequest* req, const char* path);

namespace vq::desktop {

namespace {

const std::string kOriginPrefix = std::string(shell::kAppOrigin) + "/";

bool is_own_uri(const char* uri) { return uri && std::string_view(uri).starts_with(kOriginPrefix); }

void finish_error(WebKitURISchemeRequest* req, const std::string& text) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(req, e);
  g_error_free(e);
}

// A piece of a binary answer as the stream WebKit reads the response from.
// WebKit asks for 8 KiB a read; the piece hands out less (see ByteAnswers), so
// every message to the web process stays inline. Pollable, so that WebKit's
// reads are answered on the main loop without a thread.
struct PieceStream {
  GInputStream parent;
  shell::ByteAnswers::Piece* piece;
};
struct PieceStreamClass {
  GInputStreamClass parent_class;
};

void piece_stream_pollable_init(GPollableInputStreamInterface* iface);

G_DEFINE_TYPE_WITH_CODE(PieceStream, piece_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, piece_stream_pollable_init))

void piece_stream_init(PieceStream* self) { self->piece = nullptr; }

void piece_stream_finalize(GObject* object) {
  delete reinterpret_cast<PieceStream*>(object)->piece;
  G_OBJECT_CLASS(piece_stream_parent_class)->finalize(object);
}

gssize piece_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  return static_cast<gssize>(reinterpret_cast<PieceStream*>(stream)->piece->read(buffer, count));
}

void piece_stream_class_init(PieceStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = piece_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = piece_stream_read;
}

gssize piece_stream_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  return piece_stream_read(G_INPUT_STREAM(stream), buffer, count, nullptr, error);
}

gboolean piece_stream_always(GPollableInputStream*) { return TRUE; }

GSource* piece_stream_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  GSource* ready = g_timeout_source_new(0);
  GSource* source = g_pollable_source_new_full(stream, ready, cancellable);
  g_source_unref(ready);
  return source;
}

void piece_stream_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = piece_stream_always;
  iface->is_readable = piece_stream_always;
  iface->create_source = piece_stream_create_source;
  iface->read_nonblocking = piece_stream_read_nonblocking;
}

// The stream owns the piece (and through it the answer's bytes).
GInputStream* piece_stream_new(shell::ByteAnswers::Piece piece) {
  auto* self = static_cast<PieceStream*>(g_object_new(piece_stream_get_type(), nullptr));
  self->piece = new shell::ByteAnswers::Piece(std::move(piece));
  return G_INPUT_STREAM(self);
}

// The next piece of a binary answer, once, and only to our own web view.
// The piece is a view into the answer's bytes, which it holds: no copy.
void serve_byte_answer(WebKitURISchemeRequest* req, const shell::AnswerPiecePath& at) {
  Shell& s = shell();
  std::optional<shell::ByteAnswers::Piece> piece;
  if (webkit_uri_scheme_request_get_web_view(req) == s.view) piece = s.byte_answers.next_piece(at.id, at.index);
  if (!piece) {
    finish_error(req, "answer not found");
    return;
  }
  const auto size = static_cast<gint64>(piece->view.size());
  GInputStream* stream = piece_stream_new(std::move(*piece));
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, "application/octet-stream");
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void on_scheme_request(WebKitURISchemeRequest* req, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const auto* store = shell::embedded_assets();
  if (!store || !is_own_uri(uri)) {
    finish_error(req, std::string("asset not found: ") + (uri ? uri : ""));
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(req);
  if (auto piece = shell::byte_answer_piece(path ? path : "")) {
    serve_byte_answer(req, *piece);
    return;
  }
  if (velqor_bench_scheme_request && velqor_bench_scheme_request(req, path ? path : "")) return;
  auto r = shell::serve_asset(*store, path ? path : "", shell::content_security_policy(), shell::random_nonce);
  if (!r.found) {
    finish_error(req, r.error);
    return;
  }
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  if (r.csp) soup_message_headers_append(headers, "Content-Security-Policy", r.csp->c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

guint g_answer_sweep = 0;

// Drops what the page never fetched (e.g. it was reloaded meanwhile), once
// a time-to-live has passed, for as long as answers are held.
gboolean drop_unclaimed_answers(gpointer) {
  Shell& s = shell();
  s.byte_answers.drop_expired();
  if (s.byte_answers.held() > 0) return G_SOURCE_CONTINUE;
  g_answer_sweep = 0;
  return G_SOURCE_REMOVE;
}

void sweep_answers() {
  if (g_answer_sweep) return;
  auto ttl = std::chrono::duration_cast<std::chrono::seconds>(shell().byte_answers.ttl()).count();
  g_answer_sweep = g_timeout_add_seconds(static_cast<guint>(ttl + 1), drop_unclaimed_answers, nullptr);
}

// The call's cancel signal goes with its answer (main thread).
void forget_cancel(std::uint64_t id, const std::shared_ptr<CancelSignal>& cancel) {
  if (!cancel) return;
  auto& calls = shell().cancellable_calls;
  if (auto it = calls.find(id); it != calls.end() && it->second == cancel) calls.erase(it);
}

// `page`: the load that asked. An answer for a page since replaced is let go
// (its bytes and their turn with it). The form and the writing of the answer
// are decided off the main thread.
void answer(std::uint64_t page, std::uint64_t id, Outcome o, std::shared_ptr<CancelSignal> cancel = nullptr) {
  auto a = shell::page_answer(id, std::move(o));
  if (a.bytes) {
    // The page fetches the bytes by their id and length, in pieces.
    post_to_main([page, id, bytes = std::move(a.bytes), form = a.form, cancel] {
      Shell& s = shell();
      forget_cancel(id, cancel);
      if (s.page != page) return;
      std::string key;
      if (!bytes->empty()) {
        key = s.byte_answers.put(bytes);
        sweep_answers();
      }
      s.eval(shell::channel_answer_script(id, key, bytes->size(), form));
    });
    return;
  }
  post_to_main([script = std::move(a.script), page, id, cancel] {
    forget_cancel(id, cancel);
    if (shell().page == page) shell().eval(script);
  });
}

// One call from the page (see shell::read_ipc_call). Only the app's own page
// in the top frame of "main" carries the token and passes the origin check.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  Shell& s = shell();
  gchar* raw = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string text = raw ? raw : "";
  g_free(raw);
  auto call = shell::read_ipc_call(text);
  if (!call) return;
  const char* uri = webkit_web_view_get_uri(s.view);
  if (call->token != s.bridge_token || !is_own_uri(uri)) {
    log::f("[ipc] refused a call from {}", uri ? uri : "an unknown page");
    return;
  }
  std::uint64_t id = call->callback_id;
  const std::uint64_t page = s.page;
  if (call->cancel) {
    // The page no longer wants the call's answer: the call stops, and bytes
    // it was answered with are let go.
    if (auto it = s.cancellable_calls.find(id); it != s.cancellable_calls.end()) it->second->cancel();
    if (call->answer) s.byte_answers.drop(*call->answer);
    return;
  }
  if (call->refusal) {
    answer(page, id, Outcome::failure(*call->refusal));
    return;
  }
  if (!call->cmd) {
    answer(page, id, Outcome::failure("missing command name"));
    return;
  }
  Responder respond = [page, id](Outcome out) { answer(page, id, std::move(out)); };
  std::string name = std::move(*call->cmd);
  if (name.starts_with(shell::kPluginPrefix)) {
    if (auto refusal = shell::check_capability(name, shell::kMainWindow.label, true)) {
      respond(Outcome::failure(*refusal));
      return;
    }
    handle_plugin_call(s, name, call->args, respond);
    return;
  }
  std::shared_ptr<CancelSignal> cancel;
  if (call->cancellable && command_table().contains(name)) {
    cancel = std::make_shared<CancelSignal>(s.app->executor());
    s.cancellable_calls[id] = cancel;
    respond = [page, id, cancel](Outcome out) { answer(page, id, std::move(out), cancel); };
  }
  if (!command_table().dispatch(s.app, name, std::move(call->args), respond, cancel))
    respond(Outcome::failure(CommandTable::not_found_text(name)));
}

void open_externally(const char* uri) {
  std::string_view u(uri);
  if (!(u.starts_with("https://") || u.starts_with("http://") || u.starts_with("mailto:"))) {
    log::f("[desktop] blocked navigation to {}", u);
    return;
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    log::f("[desktop] could not open {}: {}", u, err ? err->message : "unknown error");
    if (err) g_error_free(err);
  }
}

// Any navigation away from the app's own origin goes to the system browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (uri && std::strcmp(uri, "about:blank") != 0 && !is_own_uri(uri)) open_externally(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
  // Closing only hides the window until the tray's quit item asks to exit.
  if (shell().app && shell().app->quit_requested.load()) return FALSE;
  gtk_widget_hide(w);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  Shell& s = shell();
  if (event == WEBKIT_LOAD_STARTED) {
    // A page loaded anew wants nothing the one before asked for: its calls
    // stop, their answers are let go, and the bytes waiting for it go (with
    // the turns they hold).
    ++s.page;
    for (auto& [id, cancel] : s.cancellable_calls) cancel->cancel();
    s.cancellable_calls.clear();
    s.byte_answers.drop_all();
  }
  if (event == WEBKIT_LOAD_FINISHED) self_test_page_loaded(s);
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  log::f("[desktop] web process ended ({}); reloading", static_cast<int>(reason));
  webkit_web_view_reload(view);
  return TRUE;
}

// Files dragged in from the file manager. WebKit fetches the drag's data
// while it moves over the view; the URI list is kept, with the drag it
// belongs to, until that drag is dropped.
struct DraggedUris {
  GdkDragContext* drag = nullptr;  // a reference is held
  std::string uri_list;
  void set(GdkDragContext* d, std::string list) {
    if (d) g_object_ref(d);
    if (drag) g_object_unref(drag);
    drag = d;
    uri_list = std::move(list);
  }
};

DraggedUris& dragged_uris() {
  static DraggedUris d;
  return d;
}

// Only looks; WebKit's own handler runs after it.
void on_drag_data_received(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer) {
  gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
  const bool uri_list = target && std::strcmp(target, "text/uri-list") == 0;
  g_free(target);
  if (!uri_list) return;
  const guchar* raw = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  dragged_uris().set(drag, raw && length > 0 ? std::string(reinterpret_cast<const char*>(raw), length) : "");
}

// A drop that carries local files goes to the page as one event with their
// paths; any other drop stays the page's own.
gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time, gpointer) {
  auto& kept = dragged_uris();
  auto paths = kept.drag == drag ? shell::local_paths_from_uri_list(kept.uri_list) : std::vector<std::string>{};
  kept.set(nullptr, {});
  if (paths.empty()) return FALSE;
  json::array list;
  for (auto& p : paths) list.emplace_back(json::string(p));
  shell().deliver_event(std::string(shell::kFileDropEvent), json::object{{"paths", std::move(list)}, {"x", x}, {"y", y}});
  gtk_drag_finish(drag, TRUE, FALSE, time);
  return TRUE;
}

}  // namespace

void create_main_window(Shell& s) {
  const auto& cfg = shell::kMainWindow;
  WebKitWebContext* ctx = webkit_web_context_get_default();
  std::string scheme(shell::kAssetScheme);
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::velqor", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "velqor");
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(s.bridge_token, devtools_requested()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (s.gpu_disabled)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                        "settings", settings, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  GdkRGBA bg{cfg.bg_r / 255.0, cfg.bg_g / 255.0, cfg.bg_b / 255.0, cfg.bg_a / 255.0};
  webkit_web_view_set_background_color(s.view, &bg);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(s.view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  g_signal_connect(s.view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);

  s.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(s.window, std::string(cfg.title).c_str());
  gtk_window_set_default_size(s.window, cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(s.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(s.window, cfg.decorations);
  gtk_window_set_resizable(s.window, cfg.resizable);
  gtk_window_set_position(s.window, GTK_WIN_POS_CENTER);
  gtk_window_set_default_icon(default_window_icon());
  gtk_window_set_icon(s.window, default_window_icon());
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #FCFCFC; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(s.window)), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete), nullptr);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));

  webkit_web_view_load_uri(s.view, (kOriginPrefix + std::string(cfg.content)).c_str());
  gtk_widget_show_all(GTK_WIDGET(s.window));
}

}  // namespace vq::desktop
