// The page's calls as the shell reads them: the envelope names the callback
// even when the arguments cannot be read, so every such call gets an answer.
#include <gtest/gtest.h>

#include <limits>

#include "app/shell/ipc_call.hpp"

namespace vq::shell {
namespace {

std::string deep_json_brackets(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(IpcCall, EnvelopeAndArguments) {
  const std::string envelope = R"({"token":"t","cmd":"ping","callbackId":7})";
  struct Case {
    std::string name;
    std::string text;
    bool read;                           // false: nobody to answer
    std::optional<std::string> refusal;  // its beginning
    std::string args;                    // as written back, when read
  };
  const std::vector<Case> cases = {
      {"arguments", envelope + "\n{\"a\":[1,{\"b\":null}]}", true, std::nullopt, R"({"a":[1,{"b":null}]})"},
      {"no arguments line", envelope, true, std::nullopt, "{}"},
      {"arguments that are no object", envelope + "\n[1]", true, std::nullopt, "{}"},
      {"nested 10,000 deep", envelope + "\n{\"a\":" + deep_json_brackets(10000) + "}", true,
       "invalid args for command `ping`: ", ""},
      {"broken", envelope + "\n{\"a\":", true, "invalid args for command `ping`: ", ""},
      {"a line end inside the arguments' text", envelope + "\n{\"a\":\n1}", true, std::nullopt, R"({"a":1})"},
      {"no callback id", "{\"token\":\"t\",\"cmd\":\"ping\"}\n{}", false, std::nullopt, ""},
      {"negative callback id", "{\"token\":\"t\",\"cmd\":\"ping\",\"callbackId\":-1}\n{}", true, std::nullopt, "{}"},
      {"no token", "{\"cmd\":\"ping\",\"callbackId\":1}\n{}", false, std::nullopt, ""},
      {"envelope nested too deep",
       "{\"token\":\"t\",\"callbackId\":1,\"x\":" + deep_json_brackets(10000) + "}\n{}", false, std::nullopt, ""},
      {"empty", "", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto call = read_ipc_call(c.text);
    ASSERT_EQ(call.has_value(), c.read) << c.name;
    if (!call) continue;
    EXPECT_EQ(call->token, "t") << c.name;
    EXPECT_EQ(call->cmd, std::optional<std::string>("ping")) << c.name;
    if (c.refusal) {
      ASSERT_TRUE(call->refusal) << c.name;
      EXPECT_TRUE(call->refusal->starts_with(*c.refusal)) << c.name << ": " << *call->refusal;
    } else {
      EXPECT_FALSE(call->refusal) << c.name << ": " << *call->refusal;
      EXPECT_EQ(json::write(call->args), c.args) << c.name;
    }
  }
  auto call = read_ipc_call(envelope + "\n" + deep_json_brackets(10000));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->callback_id, 7u);
  // Without a command name the refusal still names none.
  auto unnamed = read_ipc_call("{\"token\":\"t\",\"callbackId\":3}\n[");
  ASSERT_TRUE(unnamed && unnamed->refusal);
  EXPECT_FALSE(unnamed->cmd);
  EXPECT_TRUE(unnamed->refusal->starts_with("invalid args for command ``: ")) << *unnamed->refusal;
}

// Every call gets its answer: a value the writer refuses is answered as a
// failure with the writer's text, not as null and not left hanging.
TEST(IpcCall, AnswerScripts) {
  const std::string resolve = "window.__VELQOR__&&window.__VELQOR__.__resolve(";
  struct Case {
    std::string name;
    Outcome outcome;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"value", Outcome::success(json::object{{"x", 1.5}, {"t", "한"}}), "9,true,{\"x\":1.5,\"t\":\"한\"})"},
      {"error text", Outcome::failure("no \"such\" row"), "9,false,\"no \\\"such\\\" row\")"},
      {"a number without a spelling",
       Outcome::success(json::object{{"x", std::numeric_limits<double>::infinity()}}),
       "9,false,\"a number that is not finite cannot be written as JSON\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_script(9, c.outcome), resolve + c.answer) << c.name;
}

}  // namespace
}  // namespace vq::shell
