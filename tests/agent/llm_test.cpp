/*
 * Checks the model call layer without a network: retry and fallback choices, the request body,
 * reading of answers, message shapes and concurrency settings. ScriptedProxy stands behind the
 * call's ports, hands out queued answers or throws queued errors, and records models, bodies and
 * sleeps. The ModelCall tests load it, run call_agent_model to completion and compare those
 * records with the expected sequence. The remaining tests call the parsing and configuration
 * functions directly with tables of inputs.
 */
#include <gtest/gtest.h>

#include <deque>

#include "agent/llm.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"
#include "support/model_answers.hpp"

namespace vq::agent {
namespace {

// Scripted chat proxy: each post takes the next answer (JSON or error text)
// and records the model it was sent for; sleeps are recorded, not slept.
struct ScriptedProxy {
  std::deque<std::variant<json::value, std::string>> answers;
  std::vector<std::string> models;
  std::vector<std::string> bodies;
  std::vector<std::chrono::milliseconds> sleeps;
  std::optional<std::string> token_error;

  // The lambdas capture `this`, so the proxy must outlive the returned ports and must not be moved
  // while they are in use.
  ModelCallPorts ports() {
    ModelCallPorts p;
    p.access_token = [this]() -> awaitable<std::string> {
      if (token_error) throw Error(*token_error);
      co_return "tok";
    };
    p.post_chat = [this](const std::string&, const json::value& body) -> awaitable<json::value> {
      // Recorded before the answer is taken, so a post that ends in an error, or finds the queue
      // empty, still shows up in the list of attempts.
      models.push_back(std::string(body.at("model").as_string()));
      bodies.push_back(json::write(body));
      if (answers.empty()) throw Error("no answer left");
      auto a = std::move(answers.front());
      answers.pop_front();
      if (auto* e = std::get_if<std::string>(&a)) throw Error(*e);
      co_return std::get<json::value>(a);
    };
    p.sleep = [this](std::chrono::milliseconds d) -> awaitable<void> {
      sleeps.push_back(d);
      co_return;
    };
    return p;
  }
};

const std::string kBusy = "AI 서비스가 일시적으로 혼잡합니다. 잠시 후 다시 시도해 주세요. (HTTP 503)";

using test::text_answer;

// Only the fallback carries a reasoning mode; the primary has none, so the field should be absent
// from its request.
AgentModelCall two_candidates() {
  AgentModelCall c;
  c.candidates = {{"openai", "primary", std::nullopt}, {"openai", "fallback", "max"}};
  c.system_prompt = "sys";
  c.messages.push_back(user_message("hi"));
  return c;
}

class ModelCall : public ::testing::Test {
 protected:
  test::AppFixture f;
  ScriptedProxy proxy;
  AgentResult<AgentChatResponse> call(const AgentModelCall& c) {
    auto ports = proxy.ports();
    return f.run(call_agent_model(ports, c));
  }
};

TEST_F(ModelCall, RetriesAndFallbackDecisions) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<std::variant<json::value, std::string>> answers;
    std::vector<std::string> models;
    std::vector<ms> sleeps;
    std::string result;  // content, or "!" + error text
  };
  const std::string credit = "CREDIT_INSUFFICIENT:0";
  const std::string http401 = "AI 응답 실패 (HTTP 401) - timeout";
  const std::string http429 = "AI 응답 실패 (HTTP 429)";
  const std::string http400 = "AI 응답 실패 (HTTP 400) - bad";
  // A model gets up to three tries, with waits of 250 and 500 ms between them; the third failure
  // moves on without a wait. A 401 is not retried even though its text mentions a timeout. When
  // both candidates fail, the last error is returned. An answer that arrives but cannot be read
  // ends the call without trying the fallback.
  std::vector<Case> cases = {
      {"5xx then success", {kBusy, text_answer("ok")}, {"primary", "primary"}, {ms(250)}, "ok"},
      {"three busy, then the fallback", {kBusy, kBusy, kBusy, text_answer("fb")},
       {"primary", "primary", "primary", "fallback"}, {ms(250), ms(500)}, "fb"},
      {"429 is retried", {http429, text_answer("ok")}, {"primary", "primary"}, {ms(250)}, "ok"},
      {"401 with timeout is not retried", {http401, text_answer("fb")}, {"primary", "fallback"}, {}, "fb"},
      {"credit error ends at once", {credit}, {"primary"}, {}, "!" + credit},
      {"other 4xx goes to the fallback", {http400, http400}, {"primary", "fallback"}, {}, "!" + http400},
      {"reading error is final", {json::parse(R"({"choices":[]})")}, {"primary"}, {},
       "!AI 응답에서 텍스트나 도구 호출을 찾지 못했습니다"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, so leftover answers and records from the previous case are gone before
    // the new script is loaded.
    proxy = ScriptedProxy{};
    proxy.answers.assign(c.answers.begin(), c.answers.end());
    auto r = call(two_candidates());
    EXPECT_EQ(proxy.models, c.models);
    EXPECT_EQ(proxy.sleeps, c.sleeps);
    if (c.result.starts_with("!")) {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error(), c.result.substr(1));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->content, c.result);
    }
  }
}

// A failed token lookup ends the call with its own message before any post. With a token but an
// empty candidate list there is nothing to try, so the generic error comes back.
TEST_F(ModelCall, NoRequestWithoutTokenOrCandidates) {
  proxy.token_error = "로그인이 필요합니다";
  auto r = call(two_candidates());
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error(), "로그인이 필요합니다");
  EXPECT_TRUE(proxy.models.empty());

  proxy.token_error.reset();
  r = call(AgentModelCall{});
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error(), "AI 호출에 실패했습니다");
  EXPECT_TRUE(proxy.models.empty());
}

TEST_F(ModelCall, RequestBodyOrderAndScriptTokenFloor) {
  AgentModelCall c = two_candidates();
  c.candidates.resize(1);
  c.billable_action = "software_plan";
  json::object tool;
  tool["name"] = "execute-script";
  c.tools.push_back(tool);
  proxy.answers.push_back(text_answer("ok"));
  call(c);
  // Compares the exact text, so key order is part of the check. Offering execute-script sets the
  // token limit to at least 4096.
  EXPECT_EQ(proxy.bodies.at(0),
            R"({"provider":"openai","model":"primary","systemPrompt":"sys","messages":[{"role":"user","content":"hi"}],)"
            R"("tools":[{"name":"execute-script"}],"toolChoice":"auto","maxTokens":4096,"temperature":0.2,)"
            R"("stream":false,"feature":"agent","billableAction":"software_plan"})");

  // 5000 is already above the script minimum and stays as it is. With billable_action cleared its
  // key disappears, and the candidate's mode now adds reasoningMode.
  c.max_tokens = 5000;
  c.candidates = {{"openai", "m", "max"}};
  c.billable_action.reset();
  EXPECT_EQ(json::write(build_agent_chat_request(c.candidates[0], c)),
            R"({"provider":"openai","model":"m","systemPrompt":"sys","messages":[{"role":"user","content":"hi"}],)"
            R"("tools":[{"name":"execute-script"}],"toolChoice":"auto","maxTokens":5000,"temperature":0.2,)"
            R"("stream":false,"feature":"agent","reasoningMode":"max"})");
  // Without the script tool the minimum no longer applies, so 2048 is sent unchanged.
  c.tools.clear();
  c.max_tokens = 2048;
  EXPECT_EQ(build_agent_chat_request(c.candidates[0], c).at("maxTokens").to_number<int>(), 2048);
}

TEST(ModelAnswer, ThreeFormsAndToolCallReading) {
  struct Case {
    const char* answer;
    std::string expect;  // "!" + error, or content|id:name:args;...
  };
  // Blank text without tool calls counts as no answer. In the candidates form text parts are
  // joined and other parts skipped; if that yields only blanks, choices is read instead. A call
  // without an id is named after its position, so the third becomes call-2 although the second
  // brought its own id. Arguments may be an object or JSON text; anything else becomes {}. One
  // nameless call rejects the whole answer.
  std::vector<Case> cases = {
      {R"({"choices":[{"message":{"content":"  ","tool_calls":[]}}]})", "!AI 응답에서 텍스트나 도구 호출을 찾지 못했습니다"},
      {R"({"choices":[{"message":{"content":"ok","tool_calls":[]}}]})", "ok|"},
      {R"({"candidates":[{"content":{"parts":[{"text":"a"},5,{"x":1},{"text":"b"}]}}]})", "ab|"},
      {R"({"candidates":[{"content":{"parts":[{"text":" "}]}}],"choices":[{"message":{"content":"c"}}]})", "c|"},
      {R"({"choices":[{"message":{"content":null,"tool_calls":[)"
       R"({"function":{"name":"a","arguments":"{not json"}},)"
       R"({"id":"x1","function":{"name":"b","arguments":{"k":1}}},)"
       R"({"function":{"name":"c","arguments":"{\"n\":2}"}},)"
       R"({"function":{"name":"d","arguments":7}}]}}]})",
       "|call-0:a:{};x1:b:{\"k\":1};call-2:c:{\"n\":2};call-3:d:{};"},
      {R"({"choices":[{"message":{"content":" ","tool_calls":[{"function":{"name":"a"}},{"function":{}}]}}]})",
       "!AI 도구 호출에 이름이 없습니다"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = read_agent_chat_answer(json::parse(c.answer));
    if (c.expect.starts_with("!")) {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error(), c.expect.substr(1));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    std::string got = r->content + "|";
    for (auto& t : r->tool_calls) got += t.id + ":" + t.name + ":" + json::write(t.arguments) + ";";
    EXPECT_EQ(got, c.expect);
    // The raw calls run parallel to the parsed ones, one for one, even where arguments were
    // replaced.
    EXPECT_EQ(r->raw_tool_calls.size(), r->tool_calls.size());
  }
}

TEST(ModelAnswer, TransientTable) {
  struct Case {
    const char* error;
    bool transient;
  };
  // Status and wording are weighed together. 401 and 403 stay final whatever the text says, while
  // a 400 can be retried if it asks to try again, in any letter case, but not if it reports an
  // invalid request, even alongside "timeout". Connection failures have no status and are judged
  // by wording alone.
  for (auto c : std::vector<Case>{{"AI 서비스가 일시적으로 혼잡합니다. (HTTP 502)", true},
                                  {"AI 응답 실패 (HTTP 429)", true},
                                  {"AI 응답 실패 (HTTP 401)", false},
                                  {"AI 응답 실패 (HTTP 403) - rate limit", false},
                                  {"AI 응답 실패 (HTTP 400) - Please TRY AGAIN", true},
                                  {"AI 응답 실패 (HTTP 400) - Invalid Request: timeout", false},
                                  {"백엔드 연결 실패: Connection reset by peer", true},
                                  {"백엔드 연결 실패: could not resolve host", false}}) {
    EXPECT_EQ(is_transient_model_error(c.error), c.transient) << c.error;
  }
}

TEST(ModelMessages, Shapes) {
  json::object r;
  r["ok"] = true;
  // The tool result is serialized into a string rather than nested as an object, hence the escaped
  // quotes.
  EXPECT_EQ(json::write(build_chat_message("c1", r)), R"({"role":"tool","tool_call_id":"c1","content":"{\"ok\":true}"})");
  EXPECT_EQ(json::write(assistant_message("", {json::parse(R"({"id":"c1"})")})),
            R"({"role":"assistant","content":"","tool_calls":[{"id":"c1"}]})");
  EXPECT_EQ(json::write(user_message("hi")), R"({"role":"user","content":"hi"})");
}

TEST(ModelConcurrency, EnvironmentTable) {
  struct Case {
    std::optional<std::string> plain, provider, specific;
    std::size_t expect;
  };
  // The most specific usable value wins: model, then provider, then the plain variable, else 1.
  // Usable means a positive whole number, with surrounding blanks and a leading plus allowed. So
  // 2, 5, "0" gives 5, since the zero is passed over, and 12 is capped at 8. A number too large to
  // parse is unusable and yields 1, not the cap.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, 1}, {"0", std::nullopt, std::nullopt, 1},
      {"abc", std::nullopt, std::nullopt, 1},        {" 3 ", std::nullopt, std::nullopt, 3},
      {"+2", std::nullopt, std::nullopt, 2},         {"12", std::nullopt, std::nullopt, 8},
      {"-1", std::nullopt, std::nullopt, 1},         {"+", std::nullopt, std::nullopt, 1},
      {"99999999999999999999", std::nullopt, std::nullopt, 1},
      {"2", "5", "4", 4},                            {"2", "5", "0", 5},
      {"2", "x", "junk", 2},
  };
  for (auto& c : cases) {
    test::TempEnv env;
    // All three variables are set in each case, absent ones included, so no value from the
    // surrounding environment decides the result.
    env.set("VELQOR_AGENT_MODEL_CONCURRENCY", c.plain);
    env.set("VELQOR_AGENT_MODEL_CONCURRENCY_OPENAI", c.provider);
    env.set("VELQOR_AGENT_MODEL_CONCURRENCY_OPENAI_GPT_5_6_TERRA", c.specific);
    EXPECT_EQ(read_agent_model_concurrency("openai", "gpt-5.6-terra"), c.expect)
        << c.plain.value_or("-") << "/" << c.provider.value_or("-") << "/" << c.specific.value_or("-");
  }
}

TEST(ModelConcurrency, EnvNameParts) {
  // Letters are upper-cased, other characters act as underscores, and underscores at the ends are
  // dropped. Input with nothing left, such as "--" or an empty name, becomes UNKNOWN, so the
  // variable name never ends in an empty part.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"--", "UNKNOWN"}, {"a b.c", "A_B_C"}, {"_a_", "A"}, {"모델x", "X"}, {"gpt-5.6-terra", "GPT_5_6_TERRA"},
           {"", "UNKNOWN"}, {"Open AI", "OPEN_AI"}}) {
    EXPECT_EQ(normalize_env_name_part(in), out) << in;
  }
}

}  // namespace
}  // namespace vq::agent
