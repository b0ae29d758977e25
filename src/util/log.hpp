#pragma once
// Log lines go to standard error, one line each, beginning with the area tag
// ("[api] ..."). Tests swap the sink to read what was logged.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::log {

void line(std::string_view text);

template <typename... A>
void f(fmt::format_string<A...> f, A&&... a) {
  line(fmt::format(f, std::forward<A>(a)...));
}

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
