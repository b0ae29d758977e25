/*
 * Checks which model candidates the environment yields and how runs share the permits of one
 * model. The first test sets two variables, calls select_model_candidates and compares the result
 * as one flat string. The slot tests run acquire_model_slot on the fixture's executor against a
 * registry made for that test, where entries are keyed by provider/model. The concurrency variable
 * must be set before the first acquire of a key, because later changes do not reach an existing
 * entry.
 */
#include <gtest/gtest.h>

#include "agent/model_slots.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_env.hpp"

namespace vq::agent {
namespace {

// Joins the candidates in order, each closed by a semicolon and with @mode added when a mode is
// set, so one comparison covers order, number and mode.
std::string describe(const std::vector<ModelCandidate>& cs) {
  std::string out;
  for (auto& c : cs) out += c.provider + "/" + c.model + (c.reasoning_mode ? "@" + *c.reasoning_mode : "") + ";";
  return out;
}

TEST(ModelSelection, EnvironmentTable) {
  struct Case {
    std::optional<std::string> profile, fallback;
    std::string expect;
  };
  const std::string terra = "openai/gpt-5.6-terra;";
  const std::string luna = "openai/gpt-5.6-luna@max;";
  // The profile is matched whole after trimming and lower-casing, so "lunar" falls back to the
  // default. A fallback equal to the first candidate is dropped, and one added behind luna carries
  // @max too. A model name of 80 characters passes, 81 does not.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, terra},
      {"  LUNA ", std::nullopt, luna},
      {"lunar", std::nullopt, terra},
      {std::nullopt, "openai/gpt-5.6-terra", terra},
      {"luna", "openai/gpt-5.6-terra", luna + "openai/gpt-5.6-terra@max;"},
      {std::nullopt, " anthropic/claude-x.1 ", terra + "anthropic/claude-x.1;"},
      {std::nullopt, "openai", terra},
      {std::nullopt, "a/b/c", terra},
      {std::nullopt, "/model", terra},
      {std::nullopt, "openai/", terra},
      {std::nullopt, "openai/" + std::string(81, 'm'), terra},
      {std::nullopt, "openai/" + std::string(80, 'm'), terra + "openai/" + std::string(80, 'm') + ";"},
      {std::nullopt, "open ai/m", terra},
      {std::nullopt, "openai/m:1", terra},
  };
  for (auto& c : cases) {
    test::TempEnv env;
    env.set("VELQOR_AGENT_MODEL_PROFILE", c.profile);
    env.set("VELQOR_AGENT_PLANNER_FALLBACK", c.fallback);
    EXPECT_EQ(describe(select_model_candidates()), c.expect) << c.profile.value_or("-") << " " << c.fallback.value_or("-");
  }
}

TEST(ModelSlots, RunsOnOneModelTakeTurnsAndOtherModelsDoNotWait) {
  test::TempEnv env;
  env.set("VELQOR_AGENT_MODEL_CONCURRENCY", std::nullopt);
  test::AppFixture f;
  AgentRunRegistry reg(f.runtime().executor());
  ModelCandidate terra{"openai", "gpt-5.6-terra", std::nullopt};

  auto first = f.run(acquire_model_slot(reg, terra));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->key, "openai/gpt-5.6-terra");

  // Atomic because the executor writes it while the test thread reads it.
  std::atomic<bool> second_got{false};
  auto waiter = asio::co_spawn(
      f.runtime().executor(),
      [&]() -> awaitable<void> {
        auto second = co_await acquire_model_slot(reg, terra);
        second_got = second.has_value();
      },
      asio::use_future);

  // Another model has its own slot and does not wait.
  auto other = f.run(acquire_model_slot(reg, ModelCandidate{"openai", "gpt-5.6-luna", "max"}));
  EXPECT_TRUE(other.has_value());

  // Gives a wrongly granted second permit time to show before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_got.load());
  // The first run ends: its permit goes back and the second run proceeds.
  { ModelSlot done = std::move(*first); }
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(second_got.load());
}

TEST(ModelSlots, PermitCountIsReadWhenTheEntryIsMade) {
  test::TempEnv env;
  env.set("VELQOR_AGENT_MODEL_CONCURRENCY", "2");
  test::AppFixture f;
  AgentRunRegistry reg(f.runtime().executor());
  ModelCandidate m{"p", "m", std::nullopt};
  auto a = f.run(acquire_model_slot(reg, m));
  // Were the count read again here, the next acquire would wait for a permit that a still holds.
  env.set("VELQOR_AGENT_MODEL_CONCURRENCY", "1");
  auto b = f.run(acquire_model_slot(reg, m));  // the second of two permits
  EXPECT_TRUE(a.has_value());
  EXPECT_TRUE(b.has_value());
  EXPECT_FALSE(reg.model_slots().slots.at("p/m")->try_acquire());
}

}  // namespace
}  // namespace vq::agent
