#pragma once
// The application handle: the managed states, the runtime's executor, event
// emission toward the user interface and the window operations of the shell.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace vq {

// What the shell offers the core about its window; the headless default does nothing.
struct WindowOps {
  virtual ~WindowOps() = default;
  virtual bool has_main_window() { return false; }
  virtual void show_main_window() {}
  virtual void hide_main_window() {}
  virtual void request_exit(int /*code*/) {}
};

class App : public std::enable_shared_from_this<App> {
 public:
  using EventSink = std::function<void(const std::string& event, const json::value& payload)>;
  using ChannelSink = std::function<void(std::uint64_t channel, const json::value& message)>;
  using TextEventSink = std::function<void(const std::string& event, const std::string& payload_json)>;

  explicit App(asio::any_io_executor ex, std::vector<std::string> args = {});

  asio::any_io_executor executor() const { return ex_; }
  const std::vector<std::string>& args() const { return args_; }

  // Registers a managed state; a second value of a registered type is ignored.
  // A state that names an interface it offers (`using offers = I;`) is found
  // by that type too.
  template <typename T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard l(m_);
    if constexpr (requires { typename T::offers; })
      states_.try_emplace(std::type_index(typeid(typename T::offers)),
                          std::static_pointer_cast<typename T::offers>(state));
    states_.try_emplace(std::type_index(typeid(T)), std::move(state));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard l(m_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Thread-safe and non-blocking: sinks only queue the event.
  void emit(std::string_view event, json::value payload);
  // A payload already written as JSON text (valid, one value) reaches the
  // web view exactly as written: the shell splices it in unchanged. Without
  // a text sink it goes to the event sink, parsed.
  void emit_json_text(std::string_view event, std::string payload_json);
  void set_text_event_sink(TextEventSink sink);
  void send_channel(std::uint64_t channel, json::value message);
  void set_event_sink(EventSink sink);
  void set_channel_sink(ChannelSink sink);

  void set_window(std::shared_ptr<WindowOps> w);
  WindowOps& window();

  std::atomic<bool> quit_requested{false};

 private:
  asio::any_io_executor ex_;
  std::vector<std::string> args_;
  mutable std::mutex m_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  EventSink event_sink_;
  TextEventSink text_event_sink_;
  ChannelSink channel_sink_;
  std::shared_ptr<WindowOps> window_;
};

using AppPtr = std::shared_ptr<App>;

}  // namespace vq
