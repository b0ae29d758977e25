/*
 * Checks how the plug-in code recognises an installed plug-in on disk and where it keeps its
 * version markers. The Rhino tests write crafted bytes to one path and compare the error text,
 * where an empty text means the file passed. The fixture tests then build small folder trees below
 * a temporary app data root and ask for the install state, the paths or the marker contents. The
 * install check for Rhino runs through the same file rules, so rhp_bytes serves both groups.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/install/locations.hpp"
#include "support/error_text.hpp"
#include "support/temp_env.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace vq::plugins {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// A .NET-looking file of `size` bytes: "MZ", the CLR signature and `marks`
// zero-width spaces, padded with zeros.
std::string rhp_bytes(std::size_t size, std::size_t marks = 0, bool clr = true) {
  std::string b = "MZ";
  if (clr) b += "BSJB";
  for (std::size_t i = 0; i < marks; ++i) b += "\xE2\x80\x8B";
  // The padding only grows the string, while the resize after it also cuts it. With 32 marks the
  // content is 2 + 4 + 96 = 102 bytes, so a size below that would drop marks from the end.
  if (b.size() < size) b.append(size - b.size(), '\0');
  b.resize(size);
  return b;
}

TEST(RhinoPlugInFile, SizeSignatureAndInvisibleMarks) {
  test::TempEnv env;
  auto path = env.root() / "Velqor.Rhino.rhp";
  // 32u << 20 is 33554432 bytes. That exact size passes, and one byte more gives the 33554433 in
  // the expected text.
  const std::size_t limit = 32u << 20;
  struct Case {
    std::string bytes;
    std::string error;  // "" passes
  };
  // The rows isolate one rule each: "MZ" without the CLR signature fails, and so does the
  // signature behind a swapped "ZM". 31 marks are tolerated and 32 are refused.
  const Case cases[] = {
      {"", "Rhino RHP 크기가 올바르지 않습니다: 0 bytes"},
      {rhp_bytes(limit), ""},
      {rhp_bytes(limit + 1), "Rhino RHP 크기가 올바르지 않습니다: 33554433 bytes"},
      {"MZB", "Rhino RHP가 유효한 .NET PE/CLR 어셈블리가 아닙니다"},
      {rhp_bytes(4096, 0, false), "Rhino RHP가 유효한 .NET PE/CLR 어셈블리가 아닙니다"},
      {"ZM" + rhp_bytes(100).substr(2), "Rhino RHP가 유효한 .NET PE/CLR 어셈블리가 아닙니다"},
      {rhp_bytes(4096, 31), ""},
      {rhp_bytes(4096, 32),
       "Rhino RHP의 CLR 메타데이터가 손상되었습니다 (비정상 보이지 않는 식별자 32개). 이 패키지는 설치하지 않았습니다"},
  };
  for (auto& c : cases) {
    write_text(path, c.bytes);
    EXPECT_EQ(test::error_text_of([&] { validate_rhino_rhp(path); }), c.error) << c.bytes.size();
  }
  // A folder at the same path must give the missing-file error, so the check has to ask for a
  // regular file and not just for an existing path.
  fs::remove(path);
  fs::create_directories(path);
  EXPECT_EQ(test::error_text_of([&] { validate_rhino_rhp(path); }), "Rhino RHP 파일이 없습니다: " + path.string());
}

TEST(RhinoPlugInFile, CountsEveryOffsetOfEveryMark) {
  // The middle rows put a neighbour on each side of a range: of U+200A, U+200B, U+200F and U+2010
  // only the inner two count. The cut-off sequence E2 80 counts as nothing, so a partial mark at
  // the end of the input is no match.
  const std::pair<std::string, std::size_t> cases[] = {
      {"\xEF\xBB\xBF", 1},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", 2},
      {"\xE2\x80\x8A\xE2\x80\x8B\xE2\x80\x8F\xE2\x80\x90", 2},
      {"\xE2\x80\xA9\xE2\x80\xAA\xE2\x80\xAE\xE2\x80\xAF", 2},
      {"\xE2\x81\x9F\xE2\x81\xA0\xE2\x81\xAF\xE2\x81\xB0", 2},
      {"\xE2\x80", 0},
      {"abc", 0},
  };
  for (auto& [bytes, n] : cases) EXPECT_EQ(count_invisible_identifier_marks(bytes), n);
}

struct LocationsTest : ::testing::Test {
  // Must stay the first member, because the two paths below are initialised from it.
  test::TempEnv env;
  fs::path a = env.appdata();
  fs::path l = env.local_appdata();
};

TEST_F(LocationsTest, EachHostHasItsOwnSignOfAnInstall) {
  struct Case {
    const char* platform;
    const char* version;
    std::vector<fs::path> files;
    bool installed;
  };
  auto bundle = a / "Autodesk" / "ApplicationPlugins" / "Velqor.AutoCAD.bundle";
  auto rhp = a / "McNeel" / "Rhinoceros" / "8.0" / "Plug-ins" /
             "VELQOR (a1b2c3d4-e5f6-7890-abcd-a4c01aacc4b0)" / "Velqor.Rhino.rhp";
  // AutoCAD needs both the bundle's PackageContents.xml and the DLL in the folder of the asked
  // version; either alone is no install. Revit is found with or without the Addins level. The two
  // GSTAR rows accept different framework folders, and a GSTAR copy does not count for ZWCAD.
  const Case cases[] = {
      {"autocad", "2024", {bundle / "PackageContents.xml", bundle / "Contents" / "2024" / "Velqor.AutoCAD.dll"}, true},
      {"autocad", "2024", {bundle / "Contents" / "2024" / "Velqor.AutoCAD.dll"}, false},
      {"autocad", "2025", {bundle / "PackageContents.xml", bundle / "Contents" / "2024" / "Velqor.AutoCAD.dll"}, false},
      {"revit", "2025", {a / "Autodesk" / "Revit" / "Addins" / "2025" / "Velqor.Revit.addin"}, true},
      {"revit", "2025", {a / "Autodesk" / "Revit" / "2025" / "Velqor.Revit.addin"}, true},
      {"revit", "2025", {a / "Autodesk" / "Revit" / "Addins" / "2024" / "Velqor.Revit.addin"}, false},
      {"sketchup", "2024", {a / "SketchUp" / "SketchUp 2024" / "SketchUp" / "Plugins" / "velqor.rb"}, true},
      {"gstarcad", "2023", {l / "VELQOR" / "GSTAR" / "net48" / "Velqor.AutoCAD.dll"}, true},
      {"gstarcad", "2099", {l / "VELQOR" / "GSTAR" / "net8.0-windows" / "Velqor.AutoCAD.dll"}, true},
      {"zwcad", "2025", {l / "VELQOR" / "GSTAR" / "net48" / "Velqor.AutoCAD.dll"}, false},
      {"zwcad", "2025", {l / "VELQOR" / "ZWCAD" / "net48" / "Velqor.AutoCAD.dll"}, true},
      {"bricscad", "2025", {}, false},
  };
  for (auto& c : cases) {
    // Both roots are emptied for each row, otherwise a file from an earlier row could make a
    // negative case report an install.
    fs::remove_all(a);
    fs::remove_all(l);
    for (auto& f : c.files) write_text(f, "x");
    EXPECT_EQ(check_plugin_installed(c.platform, c.version), c.installed) << c.platform << " " << c.version;
  }
  // Rhino counts only a sound plug-in file.
  fs::remove_all(a);
  write_text(rhp, "MZ but no metadata");
  EXPECT_FALSE(check_plugin_installed("rhino", "8"));
  write_text(rhp, rhp_bytes(1024));
  EXPECT_TRUE(check_plugin_installed("rhino", "8"));
}

TEST_F(LocationsTest, PathsAndTheirFailures) {
  EXPECT_EQ(plugin_entry_path("sketchup", "2024"),
            a / "SketchUp" / "SketchUp 2024" / "SketchUp" / "Plugins" / "velqor.rb");
  // ZWCAD has a clone folder but no entry path, and AutoCAD is the reverse case for
  // clone_plugin_dir, so callers must pick the function that fits the platform.
  EXPECT_EQ(test::error_text_of([&] { plugin_entry_path("zwcad", "2025"); }), "unknown platform: zwcad");
  EXPECT_EQ(clone_plugin_dir("zwcad"), l / "VELQOR" / "ZWCAD");
  EXPECT_EQ(test::error_text_of([&] { clone_plugin_dir("autocad"); }), "clone 플랫폼이 아닙니다: autocad");
  EXPECT_EQ(plugin_version_marker_path("autocad", "2024"), a / "VELQOR" / "studio-plugins" / "autocad-2024.ver");
  // With these three unset no app data folder can be derived. The marker path then throws, while
  // the install check answers false.
  env.set("APPDATA", std::nullopt);
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(test::error_text_of([&] { plugin_version_marker_path("autocad", "2024"); }), "APPDATA not set");
  EXPECT_FALSE(check_plugin_installed("revit", "2025"));
}

TEST_F(LocationsTest, VersionMarkersAreWrittenWholeAndTrimmed) {
  auto marker = a / "VELQOR" / "studio-plugins" / "rhino-8.ver";
  write_plugin_version_marker("rhino", "8", "  1.4.1\n");
  EXPECT_EQ(read_text(marker), "1.4.1");
  // A version that is blank after trimming leaves the earlier marker as it was, so 1.4.1 is still
  // read back.
  write_plugin_version_marker("rhino", "8", " \t\n");
  EXPECT_EQ(read_text(marker), "1.4.1");
  write_plugin_version_marker("rhino", "8", "1.5");
  EXPECT_EQ(read_text(marker), "1.5");
  // A folder that cannot be made is logged, not thrown.
  fs::remove_all(a / "VELQOR");
  // A regular file named like the parent folder makes creating studio-plugins fail whatever the
  // permissions are.
  write_text(a / "VELQOR", "a file in the way");
  log::Capture logged;
  write_plugin_version_marker("rhino", "8", "1.6");
  ASSERT_EQ(logged.lines().size(), 1u);
  EXPECT_TRUE(logged.lines()[0].starts_with("[plugins] 버전 마커 디렉터리 생성 실패: ")) << logged.lines()[0];
}

}  // namespace
}  // namespace vq::plugins
