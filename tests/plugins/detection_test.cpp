/*
 * Finds installed CAD hosts by scanning the Program Files roots for version folders that hold a
 * known executable, and turns them into launch candidates. Scanning reads the version from the
 * folder name, detection confirms the executable, and the launch step looks at the disk again
 * because an installation may have gone since. Version comparison and the system folders handed to
 * a child command are tested beside this chain. The roots come from environment variables, so a
 * test that changes them does so before the call it checks.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/detection.hpp"
#include "support/fake_program_files.hpp"
#include "support/temp_env.hpp"

namespace vq::plugins {
namespace {

namespace fs = std::filesystem;
using test::FakeProgramFiles;
using test::TempEnv;

// Pieces between dots are compared as numbers, so 1.9 is below 1.10. A piece that is not a usable
// number ranks below any number: beta, an empty piece, -1, and 4294967296, which is one more than
// 32 bits hold. When one version runs out of pieces it is the lesser, as 1.2 against 1.2.0. Equal
// numbers are settled by text, which puts 1.02 below 1.2.
TEST(CompareVersions, OrdersPiecesNumericallyThenByText) {
  struct Case {
    const char* lesser;
    const char* greater;
  };
  const Case cases[] = {
      {"1.2", "1.2.0"},        {"1.9", "1.10"}, {"2", "10"},  {"1.02", "1.2"},
      {"1.-1", "1.0"},         {"4294967296", "1"}, {"beta", "1"}, {"", "0"},
      {"1.4.0", "1.4.1"},      {"1.4.1", "1.4.1.0"}, {"1.4.1", "1.5"}, {"+7", "8"},
      {"1..2", "1.0.3"},       {"2024", "2025"},
  };
  for (auto& c : cases) {
    // Both directions are asked, so a comparison that calls each side the lesser cannot pass.
    EXPECT_TRUE(compare_versions(c.lesser, c.greater) < 0) << c.lesser << " < " << c.greater;
    EXPECT_TRUE(compare_versions(c.greater, c.lesser) > 0) << c.greater << " > " << c.lesser;
  }
  for (auto v : {"", "1.2", "007", "beta"}) EXPECT_TRUE(compare_versions(v, v) == 0) << v;
}

TEST(ScanVersionFolders, AcceptsThePrefixFollowedByAVersionToken) {
  TempEnv env;
  struct Case {
    const char* prefix;
    const char* name;
    const char* version;  // nullptr: refused
  };
  // After the prefix may come spaces, then a token of digits with single dots inside it. Text
  // after a further space is ignored, so "2024 x64" gives 2024. Other words before the number
  // refuse the folder, as do a leading, trailing or doubled dot. The prefix must match in letter
  // case.
  const Case cases[] = {
      {"AutoCAD", "AutoCAD 2024", "2024"},
      {"GstarCAD", "GstarCAD2024 x64", "2024"},
      {"ZWCAD", "ZWCAD 2025 ENG", "2025"},
      {"Rhino", "Rhino 8", "8"},
      {"SketchUp", "SketchUp 2023.1", "2023.1"},
      {"AutoCAD", "AutoCAD LT 2024", nullptr},
      {"Rhino", "Rhinoceros 5", nullptr},
      {"SketchUp", "SketchUp Viewer", nullptr},
      {"Revit", "Revit", nullptr},
      {"AutoCAD", "AutoCAD ..", nullptr},
      {"AutoCAD", "AutoCAD 2024.", nullptr},
      {"AutoCAD", "AutoCAD .2024", nullptr},
      {"AutoCAD", "AutoCAD 20..24", nullptr},
      {"AutoCAD", "autocad 2024", nullptr},
  };
  int n = 0;
  for (auto& c : cases) {
    // Several cases share a prefix, so each gets a folder of its own; otherwise one scan would
    // find the entries of earlier cases.
    auto folder = env.root() / ("scan" + std::to_string(n++));
    fs::create_directories(folder / c.name);
    auto found = scan_version_folders(folder, c.prefix);
    if (c.version) {
      ASSERT_EQ(found.size(), 1u) << c.name;
      EXPECT_EQ(found[0].first, c.version) << c.name;
      EXPECT_EQ(found[0].second, (folder / c.name).string());
    } else {
      EXPECT_TRUE(found.empty()) << c.name;
    }
  }
  // Files count like folders; a folder that cannot be listed gives nothing.
  test::write_text(env.root() / "files" / "Rhino 7", "");
  EXPECT_EQ(scan_version_folders(env.root() / "files", "Rhino").size(), 1u);
  EXPECT_TRUE(scan_version_folders(env.root() / "missing", "Rhino").empty());
}

TEST(ScanVersionFolders, SortsByVersionText) {
  TempEnv env;
  for (auto name : {"Rhino 8", "Rhino 10", "Rhino 7"}) fs::create_directories(env.root() / name);
  auto found = scan_version_folders(env.root(), "Rhino");
  ASSERT_EQ(found.size(), 3u);
  // Plain text order, unlike compare_versions: "10" comes before "7" because the character 1 sorts
  // before 7.
  EXPECT_EQ(found[0].first, "10");
  EXPECT_EQ(found[1].first, "7");
  EXPECT_EQ(found[2].first, "8");
}

// pf is built from env, so env must stay the first member.
struct DetectionTest : ::testing::Test {
  TempEnv env;
  FakeProgramFiles pf{env};
};

TEST_F(DetectionTest, FindsInstallationsByTheirExecutables) {
  // A valid executable is not enough: LT before the number refuses this folder, while the next one
  // is accepted with the same acadlt.exe. The 2023 folder shows the reverse, a good name without
  // an executable.
  pf.install(pf.root(), "Autodesk/AutoCAD LT 2024/acadlt.exe");
  pf.install(pf.root(), "Autodesk/AutoCAD 2024/acadlt.exe");
  pf.install(pf.root_x86(), "Autodesk/AutoCAD 2025/acad.exe");
  fs::create_directories(pf.root() / "Autodesk" / "AutoCAD 2023");  // no executable
  auto found = detect_installed_cads("autocad");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (CadInstallation{"2024", (pf.root() / "Autodesk/AutoCAD 2024").string()}));
  EXPECT_EQ(found[1], (CadInstallation{"2025", (pf.root_x86() / "Autodesk/AutoCAD 2025").string()}));
  EXPECT_EQ(list_installed_cad_versions("autocad"), (std::vector<std::string>{"2024", "2025"}));
  // Platform names are exact.
  EXPECT_TRUE(detect_installed_cads("AutoCAD").empty());
  EXPECT_TRUE(detect_installed_cads("bricscad").empty());
}

TEST_F(DetectionTest, EveryPlatformHasItsFolderAndExecutables) {
  struct Case {
    const char* platform;
    const char* program;
    const char* version;
  };
  // Platforms listed twice have two possible places or names for their executable. All the
  // programs are installed together before the checks, so each platform must also pick out its own
  // folders among the others.
  const Case cases[] = {
      {"revit", "Autodesk/Revit 2025/Revit.exe", "2025"},
      {"rhino", "Rhino 8/System/Rhino.exe", "8"},
      {"rhino", "Rhino 7/Rhino.exe", "7"},
      {"sketchup", "SketchUp/SketchUp 2024/SketchUp.exe", "2024"},
      {"sketchup", "SketchUp/SketchUp 2023/SketchUp/SketchUp.exe", "2023"},
      {"zwcad", "ZWSOFT/ZWCAD 2025 ENG/ZWCAD.exe", "2025"},
      {"gstarcad", "Gstarsoft/GstarCAD2024 x64/gcad.exe", "2024"},
      {"gstarcad", "Gstarsoft/GstarCAD2023/GstarCAD.exe", "2023"},
  };
  for (auto& c : cases) pf.install(pf.root(), c.program);
  for (auto& c : cases) {
    auto versions = list_installed_cad_versions(c.platform);
    EXPECT_NE(std::find(versions.begin(), versions.end(), c.version), versions.end()) << c.program;
  }
}

TEST_F(DetectionTest, LinksLeadingOutOfTheirPlaceAreDropped) {
  // A version folder that is a link to a folder outside the roots.
  pf.install(pf.outside(), "AutoCAD 2025/acad.exe");
  // The link below needs an existing parent folder, and nothing has been installed under this one
  // yet.
  fs::create_directories(pf.root() / "Autodesk");
  fs::create_directory_symlink(pf.outside() / "AutoCAD 2025", pf.root() / "Autodesk" / "AutoCAD 2025");
  // An executable that is itself a link, even to a file in its own folder.
  auto real = pf.install(pf.root(), "Autodesk/AutoCAD 2026/real.exe");
  fs::create_symlink(real, pf.root() / "Autodesk" / "AutoCAD 2026" / "acad.exe");
  // A sub-folder link taking the executable out of its installation: the
  // next candidate of the table is used.
  pf.install(pf.root(), "Rhino 6/Rhino.exe");
  pf.install(pf.root(), "Shared/System/Rhino.exe");
  // Rhino 6/System/Rhino.exe now resolves into Shared, still inside the root but outside its own
  // version folder. Being within the roots is therefore not enough for an executable.
  fs::create_directory_symlink(pf.root() / "Shared" / "System", pf.root() / "Rhino 6" / "System");
  // A version folder linked to another place inside the roots is kept.
  pf.install(pf.root_x86(), "Shared/acad.exe");
  fs::create_directory_symlink(pf.root_x86() / "Shared",
                               pf.root() / "Autodesk" / "AutoCAD 2027");

  // 2025 leads outside the roots and 2026 has a linked executable, so both are dropped. 2027 stays
  // because its target lies in the x86 root.
  EXPECT_EQ(list_installed_cad_versions("autocad"), (std::vector<std::string>{"2027"}));
  auto rhino = detect_installed_cads("rhino");
  ASSERT_EQ(rhino.size(), 1u);
  auto candidates = list_launch_candidates("rhino", rhino, std::nullopt);
  ASSERT_EQ(candidates.size(), 1u);
  // The candidate holds a resolved path. Comparing with the canonical form also keeps the test
  // right where the temporary folder is itself reached through a link.
  EXPECT_EQ(candidates[0].executable, fs::canonical(pf.root() / "Rhino 6" / "Rhino.exe"));
}

TEST_F(DetectionTest, ARootNamedTwiceIsSearchedOnce) {
  // Both variables now name one folder. If it were searched twice, the single installation would
  // be listed twice.
  env.set("ProgramFiles(x86)", pf.root().string());
  pf.install(pf.root(), "Autodesk/AutoCAD 2024/acad.exe");
  EXPECT_EQ(cad_search_roots().size(), 1u);
  EXPECT_EQ(detect_installed_cads("autocad").size(), 1u);
  // An empty variable names no root and contains nothing.
  env.set("ProgramFiles(x86)", "");
  EXPECT_EQ(cad_search_roots(), (std::vector<fs::path>{pf.root()}));
  EXPECT_FALSE(is_within_program_files(pf.outside()));
}

TEST_F(DetectionTest, SameVersionUnderTwoRootsIsTwoInstallationsAndOneVersion) {
  pf.install(pf.root(), "Rhino 8/System/Rhino.exe");
  pf.install(pf.root_x86(), "Rhino 8/System/Rhino.exe");
  // Detection keeps an entry for each folder; the version list merges equal texts.
  EXPECT_EQ(detect_installed_cads("rhino").size(), 2u);
  EXPECT_EQ(list_installed_cad_versions("rhino"), (std::vector<std::string>{"8"}));
}

TEST_F(DetectionTest, ContainmentComparesPathsAsTheHostDoes) {
  EXPECT_TRUE(is_within_program_files(pf.root()));
  EXPECT_TRUE(is_within_program_files(pf.root() / "Autodesk"));
  // A trailing slash makes no difference, but the name must end where the root ends: a bare string
  // prefix test would accept the Extra folder on the next line.
  EXPECT_TRUE(is_within_program_files(pf.root_x86().string() + "/"));
  EXPECT_FALSE(is_within_program_files(pf.root().string() + "Extra"));
  EXPECT_FALSE(is_within_program_files(pf.outside()));
  // Letter case counts on a case-sensitive file system.
  auto upper = pf.root().parent_path() / "PROGRAM FILES" / "Autodesk";
  EXPECT_FALSE(is_within_program_files(upper));
  env.set("ProgramFiles", std::nullopt);
  env.set("ProgramFiles(x86)", std::nullopt);
  // With neither variable set there is no built-in default root, so nothing is contained and
  // nothing is detected.
  EXPECT_FALSE(is_within_program_files(pf.root()));
  EXPECT_TRUE(detect_installed_cads("autocad").empty());
}

TEST_F(DetectionTest, LaunchCandidatesFollowTheRequestedVersionExactly) {
  pf.install(pf.root(), "Rhino 7/System/Rhino.exe");
  pf.install(pf.root(), "Rhino 10/System/Rhino.exe");
  // This list is a snapshot. The removal at the end of the test relies on passing it again
  // unchanged.
  auto installs = detect_installed_cads("rhino");
  EXPECT_EQ(list_installed_cad_versions("rhino"), (std::vector<std::string>{"10", "7"}));
  EXPECT_EQ(list_launch_candidates("rhino", installs, std::nullopt).size(), 2u);
  auto seven = list_launch_candidates("rhino", installs, std::string("7"));
  ASSERT_EQ(seven.size(), 1u);
  EXPECT_EQ(seven[0].version, "7");
  // The requested version is matched as text: 7.0 does not stand for 7.
  EXPECT_TRUE(list_launch_candidates("rhino", installs, std::string("7.0")).empty());
  // An installation removed after the detection is no candidate.
  fs::remove_all(pf.root() / "Rhino 10");
  EXPECT_EQ(list_launch_candidates("rhino", installs, std::nullopt).size(), 1u);
}

TEST_F(DetectionTest, SystemFoldersReachTheCommand) {
  env.set("ProgramData", "/pd");
  platform::ChildCommand c;
  resolve_system_folders(c);
  // Environment names are case-sensitive on a POSIX host, so WINDIR and windir are separate
  // variables and both have to be set.
  for (auto name : {"SystemRoot", "WINDIR", "windir"}) {
    ASSERT_NE(c.env_value(name), nullptr) << name;
    EXPECT_EQ(*c.env_value(name), pf.windows_dir().string());
  }
  EXPECT_EQ(*c.env_value("ProgramData"), "/pd");
  EXPECT_EQ(*c.env_value("ProgramFiles(x86)"), pf.root_x86().string());
  EXPECT_EQ(*c.env_value("APPDATA"), env.appdata().string());
  // WINDIR is taken when SystemRoot is unset; with none set here no Windows
  // folder is named at all.
  env.set("SystemRoot", std::nullopt);
  env.set("WINDIR", "/win");
  EXPECT_EQ(windows_folder(), "/win");
  env.set("WINDIR", std::nullopt);
  EXPECT_EQ(windows_folder(), std::nullopt);
  platform::ChildCommand bare;
  resolve_system_folders(bare);
  // An unknown folder leaves the variable out instead of setting it to an empty text.
  EXPECT_EQ(bare.env_value("SystemRoot"), nullptr);
}

}  // namespace
}  // namespace vq::plugins
