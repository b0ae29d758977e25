#pragma once
// Desktop notifications (toasts). On Linux: libnotify over the session bus.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vq::platform {

// A plain notification: a title and a body, nothing to click.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Throws vq::Error with a text when the notification cannot be shown.
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// What `notify_system` shows: a toast whose click brings the window forward,
// and a plain notification when the toast fails.
class SystemNotifier {
 public:
  virtual ~SystemNotifier() = default;
  // False where no toast can be shown (no desktop shell): the plain path is then used.
  virtual bool has_toast() const { return true; }
  // Shows a toast whose click calls `on_click` (on any thread). Throws
  // vq::Error when it cannot be created or shown.
  virtual void toast(const std::string& title, const std::string& body, std::function<void()> on_click) = 0;
  // Throws vq::Error when the plain notification cannot be shown.
  virtual void plain(const std::string& title, const std::string& body) = 0;
};

// Plain notifications through libnotify, loaded at the first use.
std::shared_ptr<Notifier> make_libnotify_notifier();
// Without a desktop shell: no toast, the plain notification of libnotify.
std::shared_ptr<SystemNotifier> make_plain_system_notifier();

// The body as the notification server takes it: "&", "<" and ">" written as
// entities when the server reads markup in bodies ("body-markup" among its
// capabilities), unchanged otherwise, so the characters show literally.
std::string notification_body(std::string_view body, const std::vector<std::string>& server_caps);

}  // namespace vq::platform
