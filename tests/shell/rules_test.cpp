/*
 * Pins two rule sets of the shell with tables of cases. The first adds the GPU switches to a
 * browser argument string, both as a plain function and through the environment variable. The
 * second decides which plug-in commands a page may call, given the command name, the window label
 * and an ownership flag; the last test checks the size and make-up of the list behind it.
 */
#include <gtest/gtest.h>

#include "app/shell/capability.hpp"
#include "app/shell/webview_switches.hpp"
#include "support/temp_env.hpp"

namespace vq::shell {
namespace {

// Existing text is kept byte for byte and missing switches go at its end. A switch counts as
// present only as a whole token, so "--disable-gpu=1" and "--disable-gpu-compositing" do not stand
// in for "--disable-gpu". A trailing space stays and a separator is still added, which is why
// "--disable-gpu " ends up with two spaces before the next switch.
TEST(GpuSwitches, AppendsOnlyMissingWholeTokens) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {std::nullopt, "--disable-gpu --disable-gpu-compositing"},
      {"", "--disable-gpu --disable-gpu-compositing"},
      {"--foo", "--foo --disable-gpu --disable-gpu-compositing"},
      {"--disable-gpu-compositing", "--disable-gpu-compositing --disable-gpu"},
      {"--disable-gpu-compositing\t \n--disable-gpu", "--disable-gpu-compositing\t \n--disable-gpu"},
      {"  --disable-gpu --disable-gpu-compositing  ", "  --disable-gpu --disable-gpu-compositing  "},
      {"   ", "   --disable-gpu --disable-gpu-compositing"},
      {"--disable-gpu=1", "--disable-gpu=1 --disable-gpu --disable-gpu-compositing"},
      {"--x\u3000--disable-gpu", "--x\u3000--disable-gpu --disable-gpu-compositing"},  // ideographic space separates
      {"--disable-gpu ", "--disable-gpu  --disable-gpu-compositing"},
      {"bad\xff", "--disable-gpu --disable-gpu-compositing"},  // not Unicode counts as empty
  };
  for (const auto& c : cases) {
    // The conversion keeps an unset variable apart from an empty one on the way in, though both
    // give the same result.
    auto got = with_gpu_switches(c.before ? std::optional<std::string_view>(*c.before) : std::nullopt);
    EXPECT_EQ(got, c.after) << (c.before ? *c.before : "<unset>");
  }
}

TEST(GpuSwitches, AppliedToTheEnvironment) {
  test::TempEnv env;
  // Cleared first, so a value from the machine running the test cannot change the expected string.
  env.set(kBrowserArgsVar, std::nullopt);
  EXPECT_EQ(apply_gpu_switches(), "--disable-gpu --disable-gpu-compositing");
  EXPECT_STREQ(std::getenv(kBrowserArgsVar), "--disable-gpu --disable-gpu-compositing");
  EXPECT_TRUE(gpu_disabled(std::getenv(kBrowserArgsVar)));
  // Neither token equals "--disable-gpu" exactly, so the GPU does not count as disabled.
  EXPECT_FALSE(gpu_disabled("--disable-gpu-compositing --disable-gpu=0"));
}

// Names match exactly: a capital letter or a trailing space is enough for a refusal. The three
// rows for "plugin:event|listen" differ only in label and own, showing that a listed name still
// needs both "main" and true.
TEST(Capability, AllowAndRefuseTable) {
  struct Case {
    const char* name;
    const char* label;
    bool own;
    bool allowed;
  } cases[] = {
      {"plugin:window|close", "main", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|toggle_maximize", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:window|is_maximized", "main", true, true},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:updater|check", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:updater|download", "main", true, false},
      {"plugin:updater|install", "main", true, false},
      {"plugin:process|restart", "main", true, true},
      {"plugin:process|exit", "main", true, false},
      {"plugin:notification|notify", "main", true, true},
      {"plugin:notification|is_permission_granted", "main", true, true},
      {"plugin:notification|request_permission", "main", true, true},
      {"plugin:notification|register_action_types", "main", true, false},
      {"plugin:notification|cancel", "main", true, false},
      {"plugin:dialog|open", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, false},
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|listen", "other", true, false},
      {"plugin:event|listen", "main", false, false},
      {"plugin:app|version", "main", true, true},
      {"plugin:Window|close", "main", true, false},
      {"plugin:window|close ", "main", true, false},
  };
  for (const auto& c : cases) {
    // The result holds the refusal text, so an empty optional means the call is allowed.
    auto r = check_capability(c.name, c.label, c.own);
    if (c.allowed) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
  // Application commands bypass the table.
  EXPECT_FALSE(check_capability("ping", "main", true));
  // Even an unknown name passes here, with another label and own false: this check judges plug-in
  // names, not whether a command exists.
  EXPECT_FALSE(check_capability("no_such_command", "other", false));
}

TEST(Capability, TableHas104NamesPerModule) {
  const auto& names = allowed_plugin_commands();
  EXPECT_EQ(names.size(), 104u);
  std::map<std::string, int> per_module;
  // The result is dereferenced unchecked, so each name in the list must split into a module and a
  // command.
  for (const auto& n : names) per_module[split_plugin_name(n)->module]++;
  std::map<std::string, int> expected{{"app", 8},   {"event", 4},        {"image", 5},    {"menu", 22},
                                      {"notification", 3}, {"path", 8}, {"process", 1}, {"resources", 1},
                                      {"tray", 12}, {"updater", 2},      {"webview", 4},  {"window", 34}};
  // Comparing whole maps also catches a module that should not be there. The expected counts add
  // up to 104, so a change to the list must update both numbers.
  EXPECT_EQ(per_module, expected);
  // An empty module, an empty command and a missing "plugin:" prefix are each refused.
  EXPECT_FALSE(split_plugin_name("plugin:|x"));
  EXPECT_FALSE(split_plugin_name("plugin:window|"));
  EXPECT_FALSE(split_plugin_name("window|close"));
}

}  // namespace
}  // namespace vq::shell
