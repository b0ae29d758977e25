/*
 * Turns the app's callbacks into records that a test thread can wait for and read. The constructor
 * points three sinks at containers guarded by one mutex; the getters copy them out under that
 * mutex, and the waits sleep on the condition variable that both event sinks signal. The command
 * helpers check an outcome and hand back its answer or error.
 */
#include "support/app_fixture.hpp"

#include <gtest/gtest.h>

namespace vq::test {

AppFixture::AppFixture(std::vector<std::string> args) : rt_(std::make_unique<Runtime>(4)) {
  app_ = std::make_shared<App>(rt_->executor(), std::move(args));
  app_->set_event_sink([this](const std::string& e, const json::value& p) {
    {
      std::lock_guard l(m_);
      events_.push_back({e, p, {}});
    }
    cv_.notify_all();
  });
  app_->set_text_event_sink([this](const std::string& e, const std::string& text) {
    {
      std::lock_guard l(m_);
      // Text that does not parse is stored with a null payload beside the raw text.
      events_.push_back({e, json::try_parse(text).value_or(nullptr), text});
    }
    cv_.notify_all();
  });
  // Channel messages signal nothing, so a wait cannot be built on cv_ for them.
  app_->set_channel_sink([this](std::uint64_t id, const json::value& v) {
    std::lock_guard l(m_);
    channel_.emplace_back(id, v);
  });
}

AppFixture::~AppFixture() {
  // The sinks hold this, so they are detached before the members they write to go away.
  app_->set_event_sink(nullptr);
  app_->set_text_event_sink(nullptr);
  app_->set_channel_sink(nullptr);
  rt_->stop();
}

std::vector<Emitted> AppFixture::events() const {
  std::lock_guard l(m_);
  return events_;
}

std::vector<json::value> AppFixture::channel_messages(std::uint64_t channel) const {
  std::lock_guard l(m_);
  std::vector<json::value> out;
  for (auto& [id, v] : channel_)
    if (id == channel) out.push_back(v);
  return out;
}

bool AppFixture::wait_for_event(const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  return cv_.wait_for(l, timeout, [&] {
    for (auto& e : events_)
      if (e.event == event) return true;
    return false;
  });
}

bool AppFixture::wait_for_event(const std::string& event, const std::function<bool(const json::value&)>& fits,
                                std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  // fits runs with m_ held, so it must not call events() or channel_messages(), which lock the
  // same non-recursive mutex.
  return cv_.wait_for(l, timeout, [&] {
    for (auto& e : events_)
      if (e.event == event && fits(e.payload)) return true;
    return false;
  });
}

json::value AppFixture::ok(const CommandTable& t, std::string_view name, json::object args) {
  auto o = invoke(t, name, std::move(args));
  EXPECT_TRUE(o.ok) << name << ": " << o.error;
  return o.as_json();
}

std::string AppFixture::fails(const CommandTable& t, std::string_view name, json::object args) {
  auto o = invoke(t, name, std::move(args));
  EXPECT_FALSE(o.ok) << name << " succeeded: " << json::write(o.value);
  return o.error;
}

}  // namespace vq::test
