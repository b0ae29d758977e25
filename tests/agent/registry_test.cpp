#include <gtest/gtest.h>

#include "agent/state.hpp"
#include "support/app_fixture.hpp"
#include "util/error.hpp"

namespace vq::agent {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  test::AppFixture f;
  std::shared_ptr<AgentRunRegistry> reg = std::make_shared<AgentRunRegistry>(f.runtime().executor());

  bool cancelled(const std::string& id) { return f.run(reg->is_agent_run_cancelled(id)); }
  bool mark(const std::string& id) { return f.run(reg->mark_agent_run_cancelled(id)); }
  void add(const std::string& id) { f.run(reg->register_agent_run(id)); }
  std::string add_error(const std::string& id) {
    try {
      add(id);
    } catch (const Error& e) {
      return e.what();
    }
    return {};
  }
  // Registering proves the id is free; unregister again to leave it as it was.
  bool is_free(const std::string& id) {
    if (!add_error(id).empty()) return false;
    f.run(reg->unregister_agent_run(id));
    return true;
  }
};

TEST_F(RegistryTest, DuplicateRegistrationKeepsRunAndItsCancelMark) {
  add("t1");
  EXPECT_TRUE(mark("t1"));
  EXPECT_TRUE(mark("t1"));  // repeating changes nothing
  EXPECT_EQ(add_error("t1"), "이미 실행 중인 에이전트 작업입니다");
  // The refused duplicate must not revive a run the user cancelled.
  EXPECT_TRUE(cancelled("t1"));
  EXPECT_FALSE(is_free("t1"));
}

TEST_F(RegistryTest, CancelOnlyWhileRunningAndUnregisterClearsEverything) {
  EXPECT_FALSE(mark("nobody"));
  EXPECT_FALSE(cancelled("nobody"));
  f.run(reg->unregister_agent_run("never-registered"));

  add("t2");
  f.run(reg->record_active_cad_request("t2", "autocad", "t2-t0"));
  EXPECT_TRUE(mark("t2"));
  f.run(reg->unregister_agent_run("t2"));
  EXPECT_FALSE(cancelled("t2"));
  EXPECT_FALSE(f.run(reg->lookup_active_cad_request("t2")).has_value());
  EXPECT_FALSE(mark("t2"));  // a cancel after unregistration finds nothing

  // A fresh registration starts without the old cancel mark.
  add("t2");
  EXPECT_FALSE(cancelled("t2"));
}

TEST_F(RegistryTest, ActiveCadRequestKeepsOnlyTheLatestEntry) {
  f.run(reg->clear_active_cad_request("t3"));
  f.run(reg->record_active_cad_request("t3", "rhino", "t3-t0"));
  f.run(reg->record_active_cad_request("t3", "rhino", "t3-t1"));
  auto got = f.run(reg->lookup_active_cad_request("t3"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (ActiveCadRequest{"rhino", "t3-t1"}));
  f.run(reg->clear_active_cad_request("t3"));
  EXPECT_FALSE(f.run(reg->lookup_active_cad_request("t3")).has_value());
}

TEST_F(RegistryTest, GuardDroppedWithoutReleaseUnregistersThroughCleanup) {
  add("t4");
  { AgentRunGuard guard(reg, "t4"); }
  // The clean-up is a detached task; wait for it to free the id.
  bool freed = false;
  for (int i = 0; i < 200 && !freed; ++i) {
    freed = is_free("t4");
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(freed);
}

TEST_F(RegistryTest, ReleasedGuardLeavesALaterRunAlone) {
  add("t5");
  {
    AgentRunGuard guard(reg, "t5");
    f.run(release_agent_run(guard));
    EXPECT_TRUE(guard.released());
    // The id may run again at once; dropping the released guard must not
    // unregister that new run.
    add("t5");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(add_error("t5"), "이미 실행 중인 에이전트 작업입니다");
}

}  // namespace
}  // namespace vq::agent
