#pragma once
// The running desktop shell: the app, its window and web view, the event
// listeners of the page and the exit path. Lives on the GTK main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "app/shell/byte_answers.hpp"
#include "app/shell/updater.hpp"
#include "platform/notifier.hpp"
#include "platform/save_dialog.hpp"
#include "platform/single_instance.hpp"
#include "runtime/runtime.hpp"

namespace vq::desktop {

struct Listener {
  std::string event;  // "*" hears every event
  std::uint64_t handler;
};

struct Shell {
  std::vector<std::string> args;
  std::unique_ptr<Runtime> rt;
  AppPtr app;
  std::unique_ptr<platform::SingleInstance> instance;
  std::shared_ptr<platform::Notifier> notifier;

  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string bridge_token;
  bool gpu_disabled = false;

  std::map<std::uint64_t, Listener> listeners;  // by listener id
  std::uint64_t next_listener = 1;
  std::vector<std::string> initial_links;  // held until the page listens for them
  shell::ByteAnswers byte_answers;          // binary answers until the page fetches them
  // The calls the page may cancel, by callback id, until they are answered.
  std::map<std::uint64_t, std::shared_ptr<CancelSignal>> cancellable_calls;
  // Counts page loads: each page numbers its calls from 1, so an answer goes
  // only to the page that asked.
  std::uint64_t page = 0;

  std::mutex update_mutex;
  std::optional<shell::UpdateInfo> update;  // the last check's answer

  int exit_code = 0;
  bool restart = false;
  bool exiting = false;

  // Runs JavaScript in the page (main thread only).
  void eval(const std::string& js);
  // Delivers an event to every listener of the page (main thread only).
  void deliver_event(const std::string& event, const json::value& payload);
  // The payload as JSON text, spliced in unchanged.
  void deliver_event_text(const std::string& event, const std::string& payload_json);
  void show_main_window();
  void hide_main_window();
  // The exit path of the tray's quit item, SIGINT, SIGTERM and process restart.
  void request_exit(int code);
};

Shell& shell();

// window.cpp
void create_main_window(Shell& s);
// tray.cpp
void create_tray(Shell& s);
// notifier.cpp: toasts through libnotify, and the notification plug-in's
// plain notification (the toasts' fallback).
std::shared_ptr<platform::SystemNotifier> make_libnotify_system_notifier();
std::shared_ptr<platform::Notifier> make_plain_notifier(std::shared_ptr<platform::SystemNotifier> system);
// icon.cpp: the default 32 x 32 RGBA window icon.
GdkPixbuf* default_window_icon();
// plugins.cpp: a "plugin:<module>|<command>" call that passed the capability check.
void handle_plugin_call(Shell& s, const std::string& name, const json::object& args, Responder respond);
// save_dialog_gtk.cpp: the GTK save dialog behind platform::SaveDialog, and the
// exit path's closing of any that are open (main thread).
std::shared_ptr<platform::SaveDialog> make_save_dialog();
void close_save_dialogs();
// self_test.cpp
std::optional<std::filesystem::path> self_test_result_path();
void self_test_page_loaded(Shell& s);
void self_test_page_event(Shell& s, const std::string& event, const json::value& payload);

}  // namespace vq::desktop
