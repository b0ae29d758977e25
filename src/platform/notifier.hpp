#pragma once
// Desktop notifications (toasts). On Linux: libnotify over the session bus.
#include <memory>
#include <string>

namespace vq::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Throws vq::Error with a text when the notification cannot be shown.
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

std::shared_ptr<Notifier> make_default_notifier();

}  // namespace vq::platform
