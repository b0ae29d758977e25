/*
 * Passes events and channel messages from the core to the sinks the shell has set, and keeps its
 * window operations. Each send copies the sink under m_ and calls it after the lock is released,
 * so a sink may call back into the App, and one just replaced may still get a message. With no
 * sink set, the message is dropped.
 */
#include "app/app.hpp"

namespace vq {

App::App(asio::any_io_executor ex, std::vector<std::string> args)
    : ex_(std::move(ex)), args_(std::move(args)), window_(std::make_shared<WindowOps>()) {}

void App::emit(std::string_view event, json::value payload) {
  EventSink sink;
  {
    std::lock_guard l(m_);
    sink = event_sink_;
  }
  if (sink) sink(std::string(event), payload);
}

void App::emit_json_text(std::string_view event, std::string payload_json) {
  TextEventSink text_sink;
  EventSink sink;
  {
    std::lock_guard l(m_);
    text_sink = text_event_sink_;
    sink = event_sink_;
  }
  if (text_sink) {
    text_sink(std::string(event), payload_json);
  } else if (sink) {
    // Only this fallback parses the text; a payload that does not parse is dropped silently.
    if (auto v = json::try_parse(payload_json)) sink(std::string(event), *v);
  }
}

void App::set_text_event_sink(TextEventSink sink) {
  std::lock_guard l(m_);
  text_event_sink_ = std::move(sink);
}

void App::send_channel(std::uint64_t channel, json::value message) {
  ChannelSink sink;
  {
    std::lock_guard l(m_);
    sink = channel_sink_;
  }
  if (sink) sink(channel, message);
}

void App::set_event_sink(EventSink sink) {
  std::lock_guard l(m_);
  event_sink_ = std::move(sink);
}

void App::set_channel_sink(ChannelSink sink) {
  std::lock_guard l(m_);
  channel_sink_ = std::move(sink);
}

void App::set_window(std::shared_ptr<WindowOps> w) {
  std::lock_guard l(m_);
  window_ = std::move(w);
}

WindowOps& App::window() {
  std::lock_guard l(m_);
  return *window_;
}

}  // namespace vq
