#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "support/app_fixture.hpp"

namespace vq {
namespace {

TEST(Dispatcher, PingAndNotFoundTexts) {
  test::AppFixture f;
  auto& t = command_table();
  auto ok = f.invoke(t, "ping");
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(json::write(ok.value), R"({"ok":true,"core":"cpp"})");
  for (const std::string& name : std::vector<std::string>{"Ping", " ping", "ping ", "", std::string(40, 'a')}) {
    auto r = f.invoke(t, name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Command " + name + " not found");
  }
}

}  // namespace
}  // namespace vq
