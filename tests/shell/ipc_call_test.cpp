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

// Every call gets its answer, in one of two ways decided by its kind and
// size: inline in a script (a small value or text, an error, a value the
// writer refuses as a failure with the writer's text), or through the byte
// channel with what the page makes of it (bytes always; a text or a JSON
// value's text past the inline size, so a large one is never copied into a
// script).
TEST(IpcCall, PageAnswers) {
  const std::string resolve = "window.__VELQOR__&&window.__VELQOR__.__resolve(9,";
  const std::string large_text(kInlineAnswerBytes + 1, 'x');
  json::array many;
  for (int i = 0; i < 10000; ++i) many.emplace_back(json::object{{"n", i}, {"t", "한"}});
  const std::string many_text = json::write(many);
  auto shared = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  const auto text_bytes = shared(large_text);
  struct Case {
    std::string name;
    Outcome outcome;
    std::string script;                  // inline, or
    std::optional<std::string> fetched;  // the bytes the page fetches
    AnswerForm form = AnswerForm::bytes;
  };
  const std::vector<Case> cases = {
      {"value", Outcome::success(json::object{{"x", 1.5}, {"t", "한"}}), resolve + "true,{\"x\":1.5,\"t\":\"한\"})", std::nullopt, AnswerForm::bytes},
      {"error text", Outcome::failure("no \"such\" row"), resolve + "false,\"no \\\"such\\\" row\")", std::nullopt, AnswerForm::bytes},
      {"a number without a spelling", Outcome::success(json::object{{"x", std::numeric_limits<double>::infinity()}}),
       resolve + "false,\"a number that is not finite cannot be written as JSON\")", std::nullopt, AnswerForm::bytes},
      {"a small text", Outcome::of_text(shared("{\"a\":\"한\"}\n")), resolve + "true,\"{\\\"a\\\":\\\"한\\\"}\\n\")", std::nullopt, AnswerForm::bytes},
      {"a text past the inline size", Outcome::of_text(text_bytes), "", large_text, AnswerForm::text},
      {"a JSON value past the inline size", Outcome::success(many), "", many_text, AnswerForm::json},
      {"bytes", Outcome::binary(shared(std::string("\0\xff", 2))), "", std::string("\0\xff", 2), AnswerForm::bytes},
      {"no bytes", Outcome::binary(shared("")), "", "", AnswerForm::bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = page_answer(9, c.outcome);
    EXPECT_EQ(a.script, c.script);
    ASSERT_EQ(a.bytes != nullptr, c.fetched.has_value());
    if (!c.fetched) continue;
    EXPECT_TRUE(*a.bytes == *c.fetched);
    EXPECT_EQ(a.form, c.form);
  }
  // A text goes on as the very bytes the command answered: no copy.
  EXPECT_EQ(page_answer(9, Outcome::of_text(text_bytes)).bytes, text_bytes);
  EXPECT_EQ(channel_answer_script(7, "ab12", 300, AnswerForm::json),
            "window.__VELQOR__&&window.__VELQOR__.__resolveBytes(7,\"ab12\",300,2)");
}

// A call the page may cancel, and the page's cancel of one (with the binary
// answer it was given, when it has one): flags are only ever true booleans.
TEST(IpcCall, CancellableCallsAndCancels) {
  struct Case {
    std::string envelope;
    bool cancellable;
    bool cancel;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {R"({"token":"t","cmd":"ping","callbackId":7})", false, false, std::nullopt},
      {R"({"token":"t","cmd":"ping","callbackId":7,"cancellable":true})", true, false, std::nullopt},
      {R"({"token":"t","cmd":"ping","callbackId":7,"cancellable":"yes"})", false, false, std::nullopt},
      {R"({"token":"t","callbackId":7,"cancel":true,"answer":""})", false, true, std::nullopt},
      {R"({"token":"t","callbackId":7,"cancel":true,"answer":"ab12"})", false, true, "ab12"},
      {R"({"token":"t","callbackId":7,"cancel":1,"answer":"ab12"})", false, false, "ab12"},
  };
  for (const auto& c : cases) {
    auto call = read_ipc_call(c.envelope + "\n{}");
    ASSERT_TRUE(call) << c.envelope;
    EXPECT_EQ(call->callback_id, 7u);
    EXPECT_EQ(call->cancellable, c.cancellable) << c.envelope;
    EXPECT_EQ(call->cancel, c.cancel) << c.envelope;
    EXPECT_EQ(call->answer, c.answer) << c.envelope;
  }
}

}  // namespace
}  // namespace vq::shell
