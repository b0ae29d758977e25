/*
 * Calls the ping, version and autostart commands through the command table and compares their
 * answers as text. The command tests on autostart first hand the app an autostart object, because
 * the commands work through whichever one the app manages: a desktop entry under a temporary
 * folder, or a stub. What a command answers is then held against the entry file on disk or the
 * stub's counters. A set request changes the state first and reads it back afterwards, so a
 * refused argument, a failed write and a failed read each have their own text.
 */
#include <gtest/gtest.h>

#include "platform/autostart.hpp"
#include "studio/setup.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;

// Folds success and failure into one string, so a single comparison covers both. A string value
// keeps its JSON quotes, which is why the version is compared with the quotes included.
std::string answer(const Outcome& o) { return o.ok ? json::write(o.value) : "error: " + o.error; }

TEST(ShellCommands, PingAndVersion) {
  test::AppFixture f;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answer(f.invoke(command_table(), "ping")), R"({"ok":true,"core":"cpp"})");
    // An argument the command does not know is ignored, not refused.
    EXPECT_EQ(answer(f.invoke(command_table(), "app_version", json::object{{"ignored", 1}})), R"("0.1.39")");
  }
  for (const char* name : {"ping", "app_version", "autostart_enabled", "autostart_set"})
    EXPECT_TRUE(command_table().is_sync(name)) << name;
}

TEST(ShellCommands, AutostartThroughTheXdgEntry) {
  // Set up before the autostart object is made, so that the default entry path falls in the
  // temporary home and not in the real one.
  test::TempEnv env;
  test::AppFixture f;
  f.app()->manage(platform::make_default_autostart());
  const auto entry = env.home() / ".config" / "autostart" / "velqor-studio.desktop";
  const auto& t = command_table();

  // A missing entry file means off and is no error.
  EXPECT_EQ(answer(f.invoke(t, "autostart_enabled")), "false");
  EXPECT_EQ(answer(f.invoke(t, "autostart_set", json::object{{"enabled", true}})), "true");
  ASSERT_TRUE(stdfs::exists(entry));
  const std::string content = test::read_text(entry);
  EXPECT_NE(content.find("[Desktop Entry]\n"), std::string::npos) << content;
  // The leading newline pins the key to the start of a line; the group header above goes without
  // it because it may open the file.
  EXPECT_NE(content.find("\nType=Application\n"), std::string::npos) << content;
  // Exec starts this very executable with --autostart.
  std::error_code ec;
  auto self = stdfs::read_symlink("/proc/self/exe", ec);
  EXPECT_NE(content.find("\nExec=\"" + self.string() + "\" --autostart\n"), std::string::npos) << content;
  EXPECT_EQ(answer(f.invoke(t, "autostart_enabled")), "true");

  // Refused arguments never reach the entry.
  const auto before = test::read_text(entry);
  // A missing key and an explicit null get the same text, and neither the string "false" nor the
  // number 0 is converted to a boolean.
  const std::pair<json::object, std::string> refused[] = {
      {json::object{},
       "error: invalid args `enabled` for command `autostart_set`: command autostart_set missing required key enabled"},
      {json::object{{"enabled", nullptr}},
       "error: invalid args `enabled` for command `autostart_set`: command autostart_set missing required key enabled"},
      {json::object{{"enabled", "false"}},
       "error: invalid args `enabled` for command `autostart_set`: invalid type: string \"false\", expected a boolean"},
      {json::object{{"enabled", 0}},
       "error: invalid args `enabled` for command `autostart_set`: invalid type: integer `0`, expected a boolean"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(answer(f.invoke(t, "autostart_set", args)), text);
  EXPECT_EQ(test::read_text(entry), before);

  EXPECT_EQ(answer(f.invoke(t, "autostart_set", json::object{{"enabled", false}})), "false");
  EXPECT_FALSE(stdfs::exists(entry));
  EXPECT_EQ(answer(f.invoke(t, "autostart_enabled")), "false");
  // Disabling twice is no error.
  EXPECT_EQ(answer(f.invoke(t, "autostart_set", json::object{{"enabled", false}})), "false");
  // The same refusals once more, now with no entry on disk: the first round shows they do not
  // rewrite a file, this one that they do not create it.
  for (const auto& [args, text] : refused) EXPECT_EQ(answer(f.invoke(t, "autostart_set", args)), text);
  EXPECT_FALSE(stdfs::exists(entry));

  // An entry switched off by the desktop counts as off.
  test::write_text(entry, "[Desktop Entry]\nExec=x --autostart\nHidden=true\n");
  // The file exists here, so the answer has to come from its contents and not from its presence
  // alone.
  EXPECT_EQ(answer(f.invoke(t, "autostart_enabled")), "false");
}

TEST(ShellCommands, AutostartEntryQuotesThePath) {
  test::TempEnv env;
  const auto entry = env.root() / "autostart" / "velqor-studio.desktop";
  // The one backslash before e becomes two by argument quoting and four by the string escape,
  // which the literal below spells as eight. The space needs no escape inside the quotes.
  auto a = platform::make_xdg_autostart(entry, "/opt/my dir/a\"b`c$d\\e%f");
  a->enable();
  const auto content = test::read_text(entry);
  // Argument quoting escapes " ` $ \ with a backslash, and the string escape
  // of the entry file doubles each backslash; % is doubled as a field code.
  EXPECT_NE(content.find("\nExec=\"/opt/my dir/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f\" --autostart\n"), std::string::npos)
      << content;
  EXPECT_TRUE(a->is_enabled());
}

TEST(ShellCommands, AutostartFailureTexts) {
  test::TempEnv env;
  test::AppFixture f;
  // The entry's folder is a file: the entry cannot be written.
  test::write_text(env.root() / "blocked", "x");
  f.app()->manage(platform::make_xdg_autostart(env.root() / "blocked" / "velqor-studio.desktop", "/bin/true"));
  auto r = f.invoke(command_table(), "autostart_set", json::object{{"enabled", true}});
  ASSERT_FALSE(r.ok);
  // Finding the prefix at position 0 is a starts-with check. The reason after it comes from the
  // system, so the next line asks only that there is one.
  EXPECT_EQ(r.error.rfind("자동 시작 설정을 저장하지 못했습니다: ", 0), 0u) << r.error;
  EXPECT_GT(r.error.size(), std::string("자동 시작 설정을 저장하지 못했습니다: ").size());

  // The entry is a folder: it cannot be read.
  test::AppFixture g;
  stdfs::create_directories(env.root() / "dir-entry.desktop");
  g.app()->manage(platform::make_xdg_autostart(env.root() / "dir-entry.desktop", "/bin/true"));
  EXPECT_EQ(answer(g.invoke(command_table(), "autostart_enabled")), "error: 자동 시작 상태를 읽지 못했습니다: Is a directory");

  // Without HOME or XDG_CONFIG_HOME no entry path can be named: a failure, never a relative path.
  env.set("HOME", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  test::AppFixture h;
  h.app()->manage(platform::make_default_autostart());
  auto cwd = stdfs::current_path();
  // The working folder moves to the temporary root so that an entry written to a relative path
  // would turn up there, where the check below looks for it. It belongs to the whole process, so
  // it is put back right after the call.
  stdfs::current_path(env.root());
  auto set = h.invoke(command_table(), "autostart_set", json::object{{"enabled", true}});
  stdfs::current_path(cwd);
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(set.error.rfind("자동 시작 설정을 저장하지 못했습니다: ", 0), 0u) << set.error;
  EXPECT_FALSE(stdfs::exists(env.root() / "autostart"));
  EXPECT_EQ(answer(h.invoke(command_table(), "autostart_enabled")).rfind("error: 자동 시작 상태를 읽지 못했습니다: ", 0),
            0u);
}

// The operating system may not keep what was asked: the answer is what is read back.
class StubbornAutostart : public platform::Autostart {
 public:
  bool is_enabled() override {
    // Counted before the throw, so a failed read is counted too; the writes below are counted the
    // same way.
    ++reads;
    if (fail_read) throw Error("read broke");
    return false;
  }
  // Reports success but changes nothing: the state still reads as off afterwards.
  void enable() override { ++writes; }
  void disable() override {
    ++writes;
    throw Error("write broke");
  }
  int reads = 0, writes = 0;
  bool fail_read = false;
};

TEST(ShellCommands, AutostartAnswersTheStateReadBack) {
  test::AppFixture f;
  auto stub = std::make_shared<StubbornAutostart>();
  // The base type is named because deduction from this pointer would give the stub's own type. The
  // test keeps its pointer to read the counters later.
  f.app()->manage<platform::Autostart>(stub);
  EXPECT_EQ(answer(f.invoke(command_table(), "autostart_set", json::object{{"enabled", true}})), "false");
  EXPECT_EQ(stub->reads, 1);
  // A failed change reads nothing back.
  EXPECT_EQ(answer(f.invoke(command_table(), "autostart_set", json::object{{"enabled", false}})),
            "error: 자동 시작 설정을 저장하지 못했습니다: write broke");
  EXPECT_EQ(stub->reads, 1);
  stub->fail_read = true;
  // The write goes through here and only the reading back fails, so the answer carries the read
  // text, not the save text.
  EXPECT_EQ(answer(f.invoke(command_table(), "autostart_set", json::object{{"enabled", true}})),
            "error: 자동 시작 상태를 읽지 못했습니다: read broke");
  EXPECT_EQ(answer(f.invoke(command_table(), "autostart_enabled")), "error: 자동 시작 상태를 읽지 못했습니다: read broke");
  // Two enables and the failed disable make three; asking for the state adds none.
  EXPECT_EQ(stub->writes, 3);
}

}  // namespace
}  // namespace vq
