// The shell's own module commands that the capability allows the page.
#include <fmt/format.h>

#include "app/shell/config.hpp"
#include "app/shell/updater.hpp"
#include "app/shell/capability.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/shell.hpp"
#include "platform/deep_link.hpp"
#include "util/log.hpp"

namespace vq::desktop {

namespace {

std::string unavailable(const std::string& name) { return "Command " + name + " is not available on this platform"; }

// Callers cannot tell a missing argument from an empty one; listen and emit refuse both alike.
std::string arg_text(const json::object& args, std::string_view key) {
  auto v = json::get_string(args, key);
  return v ? std::string(*v) : std::string();
}

// A parsed number may be held as signed or unsigned, so both forms are accepted. 7 passes either
// way; -1, a fraction or a string gives nullopt.
std::optional<std::uint64_t> arg_id(const json::object& args, std::string_view key) {
  auto* v = json::find(args, key);
  if (v && v->is_uint64()) return v->get_uint64();
  if (v && v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Runs an awaitable on the runtime and answers with its value or error text.
void answer_async(Shell& s, Responder respond, std::function<awaitable<json::value>()> body) {
  // The outer coroutine holds its own copy of body, so the captures that body's coroutine uses
  // stay alive until it ends. respond is called from the completion handler, for success and
  // failure alike.
  asio::co_spawn(
      s.rt->executor(),
      [body]() -> awaitable<Outcome> {
        try {
          co_return Outcome::success(co_await body());
        } catch (...) {
          // Turned into an Outcome here so the page gets the error's own text; the handler below
          // sees an exception only if one escapes this catch.
          co_return Outcome::failure(current_exception_text());
        }
      },
      [respond](std::exception_ptr e, Outcome o) {
        if (e) o = Outcome::failure("internal error");
        respond(std::move(o));
      });
}

// A page call carries no GTK event, so the pointer's present root position is read from the seat
// and the drag starts as if by button 1. Without a seat or pointer nothing moves, and the command
// still answers as done.
void start_dragging(Shell& s) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(s.window));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(s.window, 1, x, y, GDK_CURRENT_TIME);
}

// Actions answer null, queries their value, and an unknown command throws with the full name,
// which is passed in for that text alone. It calls GTK directly, so it belongs on the main thread.
json::value window_command(Shell& s, const std::string& name, const std::string& cmd) {
  GtkWindow* w = s.window;
  const bool maximized = w && gtk_window_is_maximized(w);
  if (cmd == "close") {
    // Same as the system close: hidden unless quitting.
    gtk_window_close(w);
    return nullptr;
  }
  // The GTK call returns nothing; the comma lets one statement run it and answer null.
  if (cmd == "minimize") return gtk_window_iconify(w), nullptr;
  if (cmd == "maximize") return gtk_window_maximize(w), nullptr;
  if (cmd == "unmaximize") return gtk_window_unmaximize(w), nullptr;
  if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
    // Decided by the state read on entry.
    maximized ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
    return nullptr;
  }
  if (cmd == "start_dragging") return start_dragging(s), nullptr;
  if (cmd == "is_maximized") return maximized;
  if (cmd == "is_minimized") {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    // A widget not yet realized has no GdkWindow and counts as not minimized.
    return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  if (cmd == "is_visible") return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
  if (cmd == "is_focused") return static_cast<bool>(gtk_window_is_active(w));
  if (cmd == "is_decorated") return static_cast<bool>(gtk_window_get_decorated(w));
  if (cmd == "is_resizable" || cmd == "is_maximizable" || cmd == "is_minimizable" || cmd == "is_closable") return true;
  if (cmd == "title") return gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
  if (cmd == "scale_factor") return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
  if (cmd == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    // GTK reports the size in logical pixels, the answer is in device pixels: 1200 x 800 at scale
    // factor 2 becomes 2400 x 1600.
    int f = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return json::object{{"width", width * f}, {"height", height * f}};
  }
  throw Error(unavailable(name));
}

json::value app_command(const std::string& name, const std::string& cmd) {
  if (cmd == "version") return VELQOR_VERSION;
  if (cmd == "name") return json::value(shell::kProductName);
  if (cmd == "identifier") return json::value(shell::kIdentifier);
  if (cmd == "shell_version")
    return json::value(fmt::format("webkitgtk-{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                   webkit_get_micro_version()));
  if (cmd == "supports_multiple_windows") return false;
  if (cmd == "bundle_type") return nullptr;
  throw Error(unavailable(name));
}

// Keeps the page's listeners in the shell and sends events out through the main loop. listen
// stores the page's handler number under a new listener id and returns that id, which unlisten
// expects back as eventId; the two numbers are not interchangeable.
json::value event_command(Shell& s, const std::string& name, const std::string& cmd, const json::object& args) {
  if (cmd == "listen") {
    std::string event = arg_text(args, "event");
    auto handler = arg_id(args, "handler");
    if (event.empty() || !handler) throw Error("listen needs an event name and a handler");
    std::uint64_t id = s.next_listener++;
    s.listeners[id] = Listener{event, *handler};
    // Links of the first start wait for their listener.
    if (event == platform::kDeepLinkEvent && !s.initial_links.empty()) {
      json::array links(s.initial_links.begin(), s.initial_links.end());
      // Emptied at once, so a second listener for the same event does not get the first start's
      // links again.
      s.initial_links.clear();
      // On the main thread, posting means the links go out only after this call has returned the
      // listener id.
      post_to_main([links = json::value(std::move(links))] {
        shell().deliver_event(platform::kDeepLinkEvent, links);
      });
    }
    return id;
  }
  if (cmd == "unlisten") {
    // A missing or unknown eventId is no error: nothing is erased and the answer is still null.
    if (auto id = arg_id(args, "eventId")) s.listeners.erase(*id);
    return nullptr;
  }
  if (cmd == "emit" || cmd == "emit_to") {
    std::string event = arg_text(args, "event");
    if (event.empty()) throw Error("emit needs an event name");
    json::value payload = nullptr;
    if (auto* p = json::find(args, "payload")) payload = *p;
    // Captured by value, because the closure can run after args is gone. An event without a
    // payload goes out with null.
    post_to_main([event, payload] { shell().deliver_event(event, payload); });
    self_test_page_event(s, event, payload);
    return nullptr;
  }
  throw Error(unavailable(name));
}

}  // namespace

// Splits the name into module and command and picks the branch by module. Window, app and event
// commands are answered before it returns; showing a notification and the updater commands go
// through answer_async and answer later. Each path must call respond, or the page's promise stays
// open.
void handle_plugin_call(Shell& s, const std::string& name, const json::object& args, Responder respond) {
  auto call = shell::split_plugin_name(name);
  if (!call) {
    respond(Outcome::failure(unavailable(name)));
    return;
  }
  const std::string& module = call->module;
  const std::string& cmd = call->command;
  try {
    if (module == "window") return respond(Outcome::success(window_command(s, name, cmd)));
    if (module == "app") return respond(Outcome::success(app_command(name, cmd)));
    if (module == "event") return respond(Outcome::success(event_command(s, name, cmd, args)));
    if (module == "notification") {
      if (cmd == "is_permission_granted") return respond(Outcome::success(true));
      if (cmd == "request_permission") return respond(Outcome::success("granted"));
      // notify: {options: {title, body}} or {title, body}
      json::object opts = args;
      if (auto* o = json::find(args, "options"); o && o->is_object()) opts = o->get_object();
      std::string title = arg_text(opts, "title"), body = arg_text(opts, "body");
      auto notifier = s.notifier;
      return answer_async(s, respond, [notifier, title, body]() -> awaitable<json::value> {
        // notify waits for the main thread to take up the toast, so it goes to run_blocking;
        // waiting on the main thread itself would hold up the loop it depends on. The references
        // stay valid because the coroutine is suspended meanwhile.
        co_await run_blocking([&] { notifier->notify(title, body); });
        co_return nullptr;
      });
    }
    if (module == "process" && cmd == "restart") {
      // Set before the exit is requested: end_process reads it once the main loop is over and then
      // executes the program again with its first arguments.
      s.restart = true;
      s.request_exit(0);
      return respond(Outcome::success(nullptr));
    }
    if (module == "updater" && cmd == "check") {
      return answer_async(s, respond, [&s]() -> awaitable<json::value> {
        auto info = co_await shell::check_for_update(shell::updater_endpoint_template(), VELQOR_VERSION);
        {
          // The check runs on the runtime while an install request may read the result, hence the
          // mutex. It is held for the assignment alone, not across a co_await. Each check that
          // completes replaces the earlier result.
          std::lock_guard l(s.update_mutex);
          s.update = info;
        }
        co_return shell::update_info_json(info);
      });
    }
    if (module == "updater" && cmd == "download_and_install") {
      std::optional<shell::UpdateInfo> info;
      {
        std::lock_guard l(s.update_mutex);
        // Copied out under the lock, so a later check cannot change the update this install works
        // on.
        info = s.update;
      }
      if (!info) return respond(Outcome::failure("no update available: check first"));
      return answer_async(s, respond, [info = *info]() -> awaitable<json::value> {
        co_await shell::download_and_install(info, std::string(shell::updater_public_key()));
        co_return nullptr;
      });
    }
    respond(Outcome::failure(unavailable(name)));
  } catch (...) {
    // Catches what the direct branches throw, such as an unknown window command; errors inside an
    // asynchronous body are answered by answer_async.
    respond(Outcome::failure(current_exception_text()));
  }
}

}  // namespace vq::desktop
