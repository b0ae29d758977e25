// Toasts through libnotify. Every libnotify call runs on the GTK main thread:
// the library's bus proxy delivers a notification's signals (its actions,
// "closed") to the main context of the thread that first used it.
#include <libnotify/notify.h>

#include <chrono>
#include <future>

#include "desktop/main_thread.hpp"
#include "desktop/shell.hpp"
#include "util/error.hpp"

namespace vq::desktop {

namespace {

constexpr const char* kAppName = "VELQOR Studio";
constexpr const char* kDefaultAction = "default";
constexpr const char* kDefaultActionLabel = "열기";
// A bus call that hangs must not hold the command forever.
constexpr auto kMainThreadWait = std::chrono::seconds(30);

// Runs `work` on the main thread and waits for it; its vq::Error reaches the caller.
void on_main_thread(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  post_to_main([done, work = std::move(work)] {
    try {
      work();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (result.wait_for(kMainThreadWait) != std::future_status::ready) throw Error("notification service timed out");
  result.get();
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

// The notification's own reference, held until the server closes it.
void on_closed(NotifyNotification* n, gpointer) { g_object_unref(n); }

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
      g_signal_connect(n, "closed", G_CALLBACK(on_closed), nullptr);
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
