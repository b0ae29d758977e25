#pragma once
// Log lines go to standard error, one line each, beginning with the area tag
// ("[api] ..."). Tests swap the sink to read what was logged.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vq::log {

void line(std::string_view text);

template <typename... A>
void f(fmt::format_string<A...> f, A&&... a) {
  line(fmt::format(f, std::forward<A>(a)...));
}

// A line that can come in floods (one per connection a listener drops):
// written at most once per interval, and the next one written says how many
// were left out meanwhile.
class Throttled {
 public:
  explicit Throttled(std::string text, std::chrono::milliseconds every = std::chrono::seconds(1))
      : text_(std::move(text)), every_(every) {}
  void line();

 private:
  const std::string text_;
  std::mutex m_;
  std::chrono::steady_clock::time_point next_{};
  long skipped_ = 0;
  const std::chrono::milliseconds every_;
};

using Sink = std::function<void(std::string_view)>;
// Replaces the sink (nullptr restores standard error); returns the previous one.
Sink set_sink(Sink sink);

// Collects every line logged while it lives.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  std::string joined() const;
  bool contains(std::string_view needle) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Sink previous_;
};

}  // namespace vq::log
