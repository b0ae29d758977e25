#pragma once
// A runtime, an App on it and a capture of emitted events, for tests that
// drive commands through the dispatcher the way the user interface does.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace vq::test {

struct Emitted {
  std::string event;
  json::value payload;
  // A payload emitted as JSON text, kept as it was written (else empty).
  std::string text;
};

class AppFixture {
 public:
  explicit AppFixture(std::vector<std::string> args = {"velqor-studio"});
  ~AppFixture();

  Runtime& runtime() { return *rt_; }
  const AppPtr& app() const { return app_; }
  std::vector<Emitted> events() const;
  std::vector<json::value> channel_messages(std::uint64_t channel) const;
  // Waits until the event was emitted; the default time only ends a hang.
  bool wait_for_event(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until an event of that name whose payload `fits` was emitted.
  bool wait_for_event(const std::string& event, const std::function<bool(const json::value&)>& fits,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Runs a coroutine to completion on the runtime and returns its result.
  template <typename T>
  T run(awaitable<T> a) {
    return asio::co_spawn(rt_->executor(), std::move(a), asio::use_future).get();
  }
  void run(awaitable<void> a) { asio::co_spawn(rt_->executor(), std::move(a), asio::use_future).get(); }

  Outcome invoke(const CommandTable& t, std::string_view name, json::object args = {}) {
    return invoke_blocking(t, app_, name, std::move(args));
  }
  // The answer of a call that must succeed, and the error text of one that
  // must fail; the other outcome is reported as a test failure.
  json::value ok(const CommandTable& t, std::string_view name, json::object args = {});
  std::string fails(const CommandTable& t, std::string_view name, json::object args = {});

 private:
  std::unique_ptr<Runtime> rt_;
  AppPtr app_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Emitted> events_;
  std::vector<std::pair<std::uint64_t, json::value>> channel_;
};

}  // namespace vq::test
