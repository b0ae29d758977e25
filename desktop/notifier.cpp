#include <libnotify/notify.h>

#include <mutex>

#include "desktop/shell.hpp"
#include "util/error.hpp"

namespace vq::desktop {

namespace {

class LibnotifyNotifier : public platform::Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard l(m_);
    if (!notify_is_initted() && !notify_init("VELQOR Studio")) throw Error("notification service unavailable");
    NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    GError* err = nullptr;
    gboolean ok = notify_notification_show(n, &err);
    g_object_unref(n);
    if (!ok) {
      std::string text = err ? err->message : "notification failed";
      if (err) g_error_free(err);
      throw Error(text);
    }
  }

 private:
  std::mutex m_;
};

}  // namespace

std::shared_ptr<platform::Notifier> make_libnotify_notifier() { return std::make_shared<LibnotifyNotifier>(); }

}  // namespace vq::desktop
