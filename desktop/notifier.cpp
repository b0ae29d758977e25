// Toasts through libnotify. Every libnotify call runs on the GTK main thread:
// the library's bus proxy delivers a notification's signals (its actions,
// "closed") to the main context of the thread that first used it.
#include <libnotify/notify.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "desktop/main_thread.hpp"
#include "desktop/shell.hpp"
#include "platform/held_toasts.hpp"
#include "platform/loop_call.hpp"
#include "util/error.hpp"

namespace vq::desktop {

namespace {

constexpr const char* kAppName = "VELQOR Studio";
constexpr const char* kDefaultAction = "default";
constexpr const char* kDefaultActionLabel = "열기";
// A main loop that does not take the notification up within this long gets
// it withdrawn, so it never appears after the command has answered. Once
// begun it is waited for: its bus calls carry their own time-out.
constexpr auto kMainThreadWait = std::chrono::seconds(30);
constexpr std::string_view kNotTakenUp = "notification not shown: the desktop did not take it up within 30 s";
// How long a toast is kept for its click when its server never says it closed.
constexpr auto kHoldUnclosed = std::chrono::hours(1);

// Runs `work` on the main thread and waits for its outcome; its vq::Error reaches the caller.
void on_main_thread(std::function<void()> work) {
  platform::call_on_loop([](std::function<void()> fn) { post_to_main(std::move(fn)); }, std::move(work),
                         kMainThreadWait, kNotTakenUp);
}

// Main thread only.
platform::HeldToasts& held_toasts() {
  static platform::HeldToasts held(kHoldUnclosed);
  return held;
}

void ensure_init() {
  if (!notify_is_initted() && !notify_init(kAppName)) throw Error("notification service unavailable");
}

std::vector<std::string> server_caps() {
  std::vector<std::string> caps;
  GList* list = notify_get_server_caps();
  for (GList* i = list; i; i = i->next) caps.emplace_back(static_cast<const char*>(i->data));
  g_list_free_full(list, g_free);
  return caps;
}

void show_or_throw(NotifyNotification* n) {
  GError* err = nullptr;
  if (notify_notification_show(n, &err)) return;
  std::string text = err && err->message ? err->message : "notification failed";
  if (err) g_error_free(err);
  throw Error(text);
}

struct Click {
  std::function<void()> fn;
};

void on_default_action(NotifyNotification*, char*, gpointer data) {
  static_cast<Click*>(data)->fn();
}

void delete_click(gpointer data) { delete static_cast<Click*>(data); }

// The notification's own reference, held until the server closes it or the
// hold runs out.
void on_closed(NotifyNotification*, gpointer id) { held_toasts().closed(*static_cast<std::uint64_t*>(id)); }

void delete_id(gpointer id, GClosure*) { delete static_cast<std::uint64_t*>(id); }

gboolean expire_held(gpointer) {
  held_toasts().expire(platform::HeldToasts::Clock::now());
  return G_SOURCE_REMOVE;
}

void hold_until_closed(NotifyNotification* n) {
  auto* id = new std::uint64_t(0);
  const gulong handler =
      g_signal_connect_data(n, "closed", G_CALLBACK(on_closed), id, delete_id, static_cast<GConnectFlags>(0));
  *id = held_toasts().hold(
      [n, handler] {
        g_signal_handler_disconnect(n, handler);
        g_object_unref(n);
      },
      platform::HeldToasts::Clock::now());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(held_toasts().limit()).count();
  g_timeout_add_seconds(static_cast<guint>(seconds) + 1, expire_held, nullptr);
}

class LibnotifySystemNotifier final : public platform::SystemNotifier {
 public:
  void toast(const std::string& title, const std::string& body, std::function<void()> on_click) override {
    on_main_thread([title, body, on_click = std::move(on_click)] {
      ensure_init();
      auto text = platform::notification_body(body, server_caps());
      NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
      if (!n) throw Error("notification could not be created");
      notify_notification_add_action(n, kDefaultAction, kDefaultActionLabel, NOTIFY_ACTION_CALLBACK(on_default_action),
                                     new Click{on_click}, delete_click);
      try {
        show_or_throw(n);
      } catch (...) {
        g_object_unref(n);
        throw;
      }
      hold_until_closed(n);
    });
  }

  void plain(const std::string& title, const std::string& body) override {
    on_main_thread([plain = plain_, title, body] { plain->notify(title, body); });
  }

 private:
  std::shared_ptr<platform::Notifier> plain_ = platform::make_libnotify_notifier();
};

class MainThreadNotifier final : public platform::Notifier {
 public:
  explicit MainThreadNotifier(std::shared_ptr<platform::SystemNotifier> system) : system_(std::move(system)) {}
  void notify(const std::string& title, const std::string& body) override { system_->plain(title, body); }

 private:
  std::shared_ptr<platform::SystemNotifier> system_;
};

}  // namespace

std::shared_ptr<platform::SystemNotifier> make_libnotify_system_notifier() {
  return std::make_shared<LibnotifySystemNotifier>();
}

std::shared_ptr<platform::Notifier> make_plain_notifier(std::shared_ptr<platform::SystemNotifier> system) {
  return std::make_shared<MainThreadNotifier>(std::move(system));
}

}  // namespace vq::desktop
