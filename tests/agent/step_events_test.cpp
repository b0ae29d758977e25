/*
 * Emits agent steps through reporters built on a test app and compares the event payloads that
 * come out. The first test reads the events the fixture recorded; the second installs its own
 * sinks, one that throws and one that collects, before each emission. Task id and step count
 * belong to the reporter, so interleaved reporters number their steps independently.
 */
#include <gtest/gtest.h>

#include "agent/run/step_events.hpp"
#include "support/app_fixture.hpp"

namespace vq::agent {
namespace {

TEST(StepEvents, PayloadShapeAndNumbering) {
  test::AppFixture f;
  AgentStepReporter a{f.app(), "task-a"};
  AgentStepReporter b{f.app(), "task-b"};
  emit_agent_step(a, "intake", "started");
  emit_agent_step(b, "intake", "started");
  // Passing the final true gives creditsCharged 10 here; the calls that omit it produce null.
  emit_agent_step(a, "plan", "succeeded", std::nullopt, nullptr, true);
  json::object data;
  data["risk"] = "high";
  emit_agent_step(a, "execute", "started", "delete-objects", data);

  auto ev = f.events();
  ASSERT_EQ(ev.size(), 4u);
  for (auto& e : ev) EXPECT_EQ(e.event, "software-agent:step");
  EXPECT_EQ(json::write(ev[0].payload),
            R"({"task":"task-a","seq":1,"stage":"intake","status":"started","tool":null,"data":null,"creditsCharged":null})");
  EXPECT_EQ(json::write(ev[1].payload),
            R"({"task":"task-b","seq":1,"stage":"intake","status":"started","tool":null,"data":null,"creditsCharged":null})");
  EXPECT_EQ(json::write(ev[2].payload),
            R"({"task":"task-a","seq":2,"stage":"plan","status":"succeeded","tool":null,"data":null,"creditsCharged":10})");
  EXPECT_EQ(json::write(ev[3].payload),
            R"({"task":"task-a","seq":3,"stage":"execute","status":"started","tool":"delete-objects","data":{"risk":"high"},"creditsCharged":null})");
}

TEST(StepEvents, FailedEmissionStillAdvancesTheSequence) {
  test::AppFixture f;
  AgentStepReporter run{f.app(), "t"};
  f.app()->set_event_sink([](const std::string&, const json::value&) { throw std::runtime_error("web view gone"); });
  // The sink's exception must stay inside this call, and the step still uses up seq 1, so the next
  // one carries 2.
  emit_agent_step(run, "intake", "started");
  std::vector<json::value> got;
  f.app()->set_event_sink([&](const std::string&, const json::value& p) { got.push_back(p); });
  emit_agent_step(run, "intake", "succeeded");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("seq").to_number<std::int64_t>(), 2);
}

}  // namespace
}  // namespace vq::agent
