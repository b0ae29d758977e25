/*
 * Runs call_agent_model over the real chat client and a fake HTTP backend, so that the error texts
 * produced by the client are the ones the retry logic has to interpret. The ports supply a fixed
 * token, forward posts to the client and replace waiting with a recorder. Each case queues HTTP
 * answers, then checks the number of requests and the final content or error.
 */
#include <gtest/gtest.h>

#include "api/chat.hpp"
#include "api/client.hpp"
#include "agent/llm.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_backend.hpp"
#include "util/log.hpp"

namespace vq::agent {
namespace {

// The retry and fallback decisions read the chat proxy's own failure texts.
TEST(ModelCallBackend, RetriesAndFallbackOverTheChatProxy) {
  test::AppFixture f;
  test::FakeBackend backend;
  log::Capture logs;
  auto api = api::make_api_client(backend.base_url());
  std::vector<std::chrono::milliseconds> sleeps;
  ModelCallPorts ports;
  ports.access_token = []() -> awaitable<std::string> { co_return "tok"; };
  ports.post_chat = [api](const std::string& token, const json::value& body) -> awaitable<json::value> {
    co_return co_await api::post_ai_chat(*api, token, body);
  };
  // Returns at once, so backoff between retries costs the test no time.
  ports.sleep = [&](std::chrono::milliseconds d) -> awaitable<void> {
    sleeps.push_back(d);
    co_return;
  };
  AgentModelCall call;
  call.candidates = {{"openai", "primary", std::nullopt}, {"openai", "fallback", std::nullopt}};
  call.messages.push_back(user_message("hi"));
  const auto ok = test::FakeResponse::json(200, json::parse(R"({"choices":[{"message":{"content":"done"}}]})"));

  struct Case {
    const char* name;
    std::vector<test::FakeResponse> answers;
    std::size_t requests;
    std::string expect;  // content, or "!" + error
  };
  // In the credit case a good answer waits behind the 402, so a wrong retry would succeed and show
  // as a second request. In the last case three 502 answers use up the primary model, and the
  // fourth request goes to the fallback.
  std::vector<Case> cases = {
      {"503 then success", {test::FakeResponse::text(503, "busy"), ok}, 2, "done"},
      {"429 retried", {test::FakeResponse::text(429, "slow down"), ok}, 2, "done"},
      {"401 goes to the fallback", {test::FakeResponse::text(401, "no"), ok}, 2, "done"},
      {"credit error ends at once",
       {test::FakeResponse::json(402, json::parse(R"({"code":"INSUFFICIENT_CREDITS","availableCredits":3})")), ok}, 1,
       "!CREDIT_INSUFFICIENT:3"},
      {"three busy answers, then the fallback",
       {test::FakeResponse::text(502, ""), test::FakeResponse::text(502, ""), test::FakeResponse::text(502, ""), ok}, 4,
       "done"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts are per case, so earlier requests must go first. The header and body checks after the
    // loop therefore see only the last case.
    backend.clear_requests();
    backend.queue("POST", "/ai-proxy/chat", c.answers);
    auto r = f.run(call_agent_model(ports, call));
    EXPECT_EQ(backend.count("POST", "/ai-proxy/chat"), c.requests);
    if (c.expect.starts_with("!")) {
      ASSERT_TRUE(r.has_error());
      EXPECT_EQ(r.error(), c.expect.substr(1));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->content, c.expect);
    }
  }
  auto sent = backend.requests("POST", "/ai-proxy/chat");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().header("authorization").value_or(""), "Bearer tok");
  EXPECT_EQ(sent.back().json().at("feature").as_string(), "agent");
}

}  // namespace
}  // namespace vq::agent
