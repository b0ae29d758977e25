/*
 * Turns events into JavaScript calls on the page's callbacks, and shows, hides and quits the
 * application. Both delivery methods join one call per matching listener into a single script for
 * eval, which drops it while there is no view. State sits unlocked in the one Shell, so callers
 * stay on the GTK main thread.
 */
#include "desktop/shell.hpp"

#include "desktop/main_thread.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace vq::desktop {

Shell& shell() {
  static Shell s;
  return s;
}

void Shell::eval(const std::string& js) {
  if (!view) return;
  webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void Shell::deliver_event(const std::string& event, const json::value& payload) {
  std::string js;
  try {
    for (const auto& [id, l] : listeners) {
      if (l.event != event && l.event != "*") continue;
      json::object e{{"event", event}, {"id", id}, {"payload", payload}};
      js += "window.__VELQOR__&&window.__VELQOR__.__callback(" + std::to_string(l.handler) + "," + json::write(e) +
            ");";
    }
  } catch (const Error& e) {
    // Nothing has been evaluated yet, so one failed write withholds the event from every listener.
    log::f("[ipc] event {} not delivered: {}", event, e.what());
    return;
  }
  if (!js.empty()) eval(js);
}

void Shell::deliver_event_text(const std::string& event, const std::string& payload_json) {
  std::string js;
  for (const auto& [id, l] : listeners) {
    if (l.event != event && l.event != "*") continue;
    // {"event":..,"id":..,"payload":<text>}: the same member order as above.
    std::string e = json::write(json::object{{"event", event}, {"id", id}});
    // Reopens the object: {"event":"a","id":3} loses its brace, then gains ,"payload":... and a
    // new one.
    e.pop_back();
    e += ",\"payload\":" + payload_json + "}";
    js += "window.__VELQOR__&&window.__VELQOR__.__callback(" + std::to_string(l.handler) + "," + e + ");";
  }
  if (!js.empty()) eval(js);
}

void Shell::show_main_window() {
  if (!window) return;
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

void Shell::hide_main_window() {
  if (window) gtk_widget_hide(GTK_WIDGET(window));
}

void Shell::request_exit(int code) {
  if (exiting) return;
  // Set before dialogs close, so a queued show() answers with no choice instead of opening.
  exiting = true;
  exit_code = code;
  if (app) app->quit_requested.store(true);
  // Releases tasks blocked in choose() before the loop that would answer them quits.
  close_save_dialogs();
  gtk_main_quit();
}

}  // namespace vq::desktop
