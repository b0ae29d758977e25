#pragma once
// A private session bus (its own dbus-daemon, no service activation) with a
// small org.freedesktop.Notifications server on it, for tests that run the
// real libnotify path: it records each Notify call and can invoke an action.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vq::test {

struct ReceivedNotification {
  std::uint32_t id = 0;
  std::string app_name;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // key, label, key, label, ...
};

class FakeNotificationServer {
 public:
  // The bus lives in `dir`; `caps` answer GetCapabilities.
  explicit FakeNotificationServer(const std::filesystem::path& dir,
                                  std::vector<std::string> caps = {"actions", "body", "body-markup"});
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // Empty when the bus or the server did not start; else why not.
  const std::string& error() const;
  // For DBUS_SESSION_BUS_ADDRESS of the program under test.
  std::string bus_address() const;
  std::vector<ReceivedNotification> notifications() const;
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout);
  // Emits ActionInvoked(id, key), as a server does when the user clicks.
  void invoke_action(std::uint32_t id, const std::string& key);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vq::test
