#pragma once
// Chat-model answers as the back end's chat proxy returns them, for tests that
// script the model through the fake back end.
#include <string>
#include <vector>

#include "util/json.hpp"

namespace vq::test {

struct ScriptedCall {
  std::string id, name;
  json::object args;
};

// One assistant message that calls the tools in order.
inline json::value tool_calls_answer(const std::vector<ScriptedCall>& calls, std::string content = "") {
  json::array tool_calls;
  for (const auto& c : calls) {
    json::object fn{{"name", c.name}, {"arguments", json::write(c.args)}};
    tool_calls.push_back(json::object{{"id", c.id}, {"type", "function"}, {"function", fn}});
  }
  json::object message{{"content", std::move(content)}, {"tool_calls", std::move(tool_calls)}};
  return json::object{{"choices", json::array{json::object{{"message", message}}}}};
}

// One assistant message that calls one tool with `args`.
inline json::value tool_call_answer(std::string id, std::string name, json::object args, std::string content = "") {
  return tool_calls_answer({{std::move(id), std::move(name), std::move(args)}}, std::move(content));
}

// One assistant message with text only.
inline json::value text_answer(const std::string& text) {
  return json::object{{"choices", json::array{json::object{{"message", json::object{{"content", text}}}}}}};
}

}  // namespace vq::test
