#pragma once
// Chat-model answers as the back end's chat proxy returns them, for tests that
// script the model through the fake back end.
#include <string>

#include "util/json.hpp"

namespace vq::test {

// One assistant message that calls one tool with `args`.
inline json::value tool_call_answer(std::string id, std::string name, json::object args, std::string content = "") {
  json::object fn{{"name", std::move(name)}, {"arguments", json::write(args)}};
  json::object call{{"id", std::move(id)}, {"type", "function"}, {"function", fn}};
  json::object message{{"content", std::move(content)}, {"tool_calls", json::array{call}}};
  return json::object{{"choices", json::array{json::object{{"message", message}}}}};
}

// One assistant message with text only.
inline json::value text_answer(const std::string& text) {
  return json::object{{"choices", json::array{json::object{{"message", json::object{{"content", text}}}}}}};
}

}  // namespace vq::test
