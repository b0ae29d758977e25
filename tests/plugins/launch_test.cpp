/*
 * Checks how a platform name and an optional version turn into a started CAD program. Fake
 * executables are planted below temporary program folders, cad_open_platform is invoked, and the
 * record a fake leaves behind shows its arguments, working folder and environment. A launch is
 * confirmed by waiting for that record, since the command's own result only names the platform and
 * version.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "studio/setup.hpp"
#include "plugins/launch.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_program_files.hpp"
#include "support/error_text.hpp"
#include "support/temp_env.hpp"

namespace vq::plugins {
namespace {

namespace fs = std::filesystem;
using test::FakeProgramFiles;

// pf is built from env, so env has to be declared first.
struct LaunchTest : ::testing::Test {
  test::TempEnv env;
  FakeProgramFiles pf{env};
  test::AppFixture app;

  // Takes the raw JSON arguments, so a test can also leave fields out or give them the wrong type.
  Outcome open(json::object args) { return app.invoke(command_table(), "cad_open_platform", std::move(args)); }
};

TEST(NormalizeCadPlatformName, TrimsAndLowerCases) {
  EXPECT_EQ(normalize_cad_platform_name(" AutoCAD "), "autocad");
  // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks.
  EXPECT_EQ(normalize_cad_platform_name("\u3000GSTARCAD\n"), "gstarcad");
  for (auto [input, text] : {std::pair{"Auto CAD", "unknown platform: auto cad"},
                             std::pair{" BricsCAD ", "unknown platform: bricscad"},
                             std::pair{"", "unknown platform: "}})
    EXPECT_EQ(test::error_text_of([&] { normalize_cad_platform_name(input); }), text) << input;
}

// The newer version sits in the x86 root, so the launch has to search both roots and compare
// versions instead of taking the first match.
TEST_F(LaunchTest, StartsTheNewestAutoCadWithItsProductArguments) {
  auto older = pf.install(pf.root(), "Autodesk/AutoCAD 2024/acad.exe");
  auto newer = pf.install(pf.root_x86(), "Autodesk/AutoCAD 2025/acad.exe");
  auto r = open({{"platform", " AutoCAD "}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::write(r.value), R"({"platform":"autocad","version":"2025"})");
  auto launch = FakeProgramFiles::wait_for_launch(newer);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->args, (std::vector<std::string>{"/product", "ACAD"}));
  EXPECT_EQ(launch->cwd, newer.parent_path().string());
  // Environment names differ by case on the system that runs the tests, so each spelling is looked
  // up separately.
  for (auto name : {"SystemRoot", "WINDIR", "windir"}) EXPECT_EQ(launch->env[name], pf.windows_dir().string()) << name;
  EXPECT_EQ(launch->env["ProgramFiles"], pf.root().string());
  EXPECT_EQ(launch->env["APPDATA"], env.appdata().string());
  // Checked after the newer program's record has arrived; the older one must not have been started
  // along with it.
  EXPECT_FALSE(fs::exists(FakeProgramFiles::record_path(older)));
}

TEST_F(LaunchTest, RequestedVersionIsTrimmedAndMatchedExactly) {
  auto v2024 = pf.install(pf.root(), "Autodesk/AutoCAD 2024/acad.exe");
  auto v2025 = pf.install(pf.root(), "Autodesk/AutoCAD 2025/acad.exe");
  auto r = open({{"platform", "autocad"}, {"version", " 2024 "}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::write(r.value), R"({"platform":"autocad","version":"2024"})");
  EXPECT_TRUE(FakeProgramFiles::wait_for_launch(v2024));

  struct Case {
    json::value version;
    const char* error;
  };
  // "2024.0" is the same number as 2024 but not the same text, and an installed neighbour is no
  // substitute for 2023.
  const Case misses[] = {
      {"2024.0", "autocad 2024.0 실행 파일을 찾지 못했습니다"},
      {"2023", "autocad 2023 실행 파일을 찾지 못했습니다"},
  };
  for (auto& c : misses) {
    auto miss = open({{"platform", "autocad"}, {"version", c.version}});
    EXPECT_FALSE(miss.ok);
    EXPECT_EQ(miss.error, c.error);
  }
  // Blank and null versions ask for the newest.
  for (json::value blank : {json::value("  "), json::value(nullptr)}) {
    auto newest = open({{"platform", "autocad"}, {"version", blank}});
    ASSERT_TRUE(newest.ok) << newest.error;
    EXPECT_EQ(newest.value.at("version"), "2025");
    EXPECT_TRUE(FakeProgramFiles::wait_for_launch(v2025));
    // Without this, the second pass would find the record of the first and prove nothing.
    fs::remove(FakeProgramFiles::record_path(v2025));
  }
}

TEST_F(LaunchTest, RefusesBeforeSearching) {
  auto r = open({{"platform", "Auto CAD"}});
  EXPECT_EQ(r.error, "unknown platform: auto cad");
  // A version must be a string; the number 2024 is refused although AutoCAD's versions look like
  // numbers.
  EXPECT_FALSE(open({{"platform", "autocad"}, {"version", 2024}}).ok);
  EXPECT_FALSE(open({}).ok);
  EXPECT_EQ(open({{"platform", "revit"}}).error, "revit 실행 파일을 찾지 못했습니다");
}

// As text "10" sorts before "7", so the versions have to be compared as numbers.
TEST_F(LaunchTest, RhinoTenIsNewerThanSeven) {
  pf.install(pf.root(), "Rhino 7/System/Rhino.exe");
  auto ten = pf.install(pf.root(), "Rhino 10/System/Rhino.exe");
  auto r = open({{"platform", "rhino"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("version"), "10");
  auto launch = FakeProgramFiles::wait_for_launch(ten);
  ASSERT_TRUE(launch);
  // The product arguments belong to AutoCAD; Rhino is started without arguments.
  EXPECT_TRUE(launch->args.empty());
  EXPECT_EQ(launch->cwd, ten.parent_path().string());
}

// Revit is not started directly: explorer gets the program's path as its single argument. The fake
// explorer merely records the call, so no record of Revit itself may appear.
TEST_F(LaunchTest, RevitOpensThroughTheWindowsShell) {
  auto revit = pf.install(pf.root(), "Autodesk/Revit 2025/Revit.exe");
  auto explorer = pf.install_explorer();
  auto r = open({{"platform", "revit"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::write(r.value), R"({"platform":"revit","version":"2025"})");
  auto launch = FakeProgramFiles::wait_for_launch(explorer);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->args, (std::vector<std::string>{fs::canonical(revit).string()}));
  // No working folder of its own: the application's.
  EXPECT_EQ(launch->cwd, fs::canonical(fs::current_path()).string());
  EXPECT_EQ(launch->env["windir"], pf.windows_dir().string());
  EXPECT_FALSE(fs::exists(FakeProgramFiles::record_path(revit)));
}

TEST_F(LaunchTest, RevitShellFromThePathOrTheSystemsText) {
  pf.install(pf.root(), "Autodesk/Revit 2025/Revit.exe");
  auto bin = env.root() / "bin";
  fs::create_directories(bin);
  // PATH now holds one empty folder and no explorer was planted in the Windows folder, so the
  // start fails with the system's text for a missing file.
  env.set("PATH", bin.string());
  auto r = open({{"platform", "revit"}});
  EXPECT_EQ(r.error, "CAD Shell 실행 실패: No such file or directory");

  auto on_path = pf.install(bin, "explorer.exe");
  // With SystemRoot unset, the explorer found through PATH is the one that must run.
  env.set("SystemRoot", std::nullopt);
  r = open({{"platform", "revit"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(FakeProgramFiles::wait_for_launch(on_path));
}

// The search finds the program, but the file loses its execute bits, so the failure comes from
// starting it. Root is refused as well when no execute bit is set.
TEST_F(LaunchTest, AProgramThatCannotStartGivesTheSystemsText) {
  auto exe = pf.install(pf.root(), "ZWSOFT/ZWCAD 2025/ZWCAD.exe");
  ::chmod(exe.c_str(), 0644);
  auto r = open({{"platform", "zwcad"}});
  EXPECT_EQ(r.error, "CAD 실행 실패: Permission denied");
}

}  // namespace
}  // namespace vq::plugins
