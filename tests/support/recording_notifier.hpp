/*
 * Keeps a list of shown notifications under a mutex, so code on another thread can notify while a
 * test reads copies through snapshot(). A set error text makes the matching call throw before
 * anything is recorded.
 */
#pragma once
// A system notifier that records what it shows; each path can be made to fail.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/notifier.hpp"
#include "util/error.hpp"

namespace vq::test {

struct ShownNotification {
  std::string kind;  // "toast" or "plain"
  std::string title;
  std::string body;
};

struct RecordingNotifier : platform::SystemNotifier {
  bool toasts = true;
  std::string toast_error, plain_error;
  mutable std::mutex m;
  std::vector<ShownNotification> shown;
  // The callback of the latest recorded toast; a test can run it to act as the user's click, and
  // plain() leaves it alone.
  std::function<void()> click;

  bool has_toast() const override { return toasts; }
  void toast(const std::string& title, const std::string& body, std::function<void()> on_click) override {
    if (!toast_error.empty()) throw Error(toast_error);
    std::lock_guard l(m);
    shown.push_back({"toast", title, body});
    click = std::move(on_click);
  }
  void plain(const std::string& title, const std::string& body) override {
    if (!plain_error.empty()) throw Error(plain_error);
    std::lock_guard l(m);
    shown.push_back({"plain", title, body});
  }
  std::vector<ShownNotification> snapshot() const {
    std::lock_guard l(m);
    return shown;
  }
};

}  // namespace vq::test
