#pragma once
// Desktop notifications (toasts). On Linux: libnotify over the session bus,
// provided by the desktop shell (only a window shows them).
#include <memory>
#include <string>

namespace vq::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Throws vq::Error with a text when the notification cannot be shown.
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace vq::platform
