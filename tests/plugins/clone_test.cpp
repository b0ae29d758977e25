/*
 * Registers a plug-in for CAD clones: versions and profiles are found as registry subkeys, each
 * version gets a framework build, its DLL is copied below the local application data folder, and
 * loader values are written for each profile. The first tests take path normalising, query
 * parsing, value writing and the framework rule one at a time; the fixture tests run them together
 * through register_clone_plugin. A fake reg holds the keys. Failures are collected per target, but
 * finding no target at all throws.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "plugins/install/clone.hpp"
#include "plugins/install/link_safe.hpp"
#include "plugins/install/registry.hpp"
#include "support/error_text.hpp"
#include "support/fake_reg.hpp"
#include "support/temp_env.hpp"

namespace vq::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write_text;
using Names = std::vector<std::string>;

TEST(RegistryPaths, Normalized) {
  // Outer spaces and the trailing backslashes go, the hive is shortened and the rest is lowered.
  // Shortening has to see the original case, so it cannot follow the lowering.
  EXPECT_EQ(normalize_registry_path("  HKEY_CURRENT_USER\\Software\\Gstarsoft\\\\ "), "hkcu\\software\\gstarsoft");
  EXPECT_EQ(normalize_registry_path("HKEY_LOCAL_MACHINE\\SOFTWARE"), "hklm\\software");
  // Only the upper-case hive names are shortened.
  EXPECT_EQ(normalize_registry_path("hkey_current_user\\X"), "hkey_current_user\\x");
  // Lowering must leave multi-byte UTF-8 letters as they are.
  EXPECT_EQ(normalize_registry_path("HKCU\\기본 프로필"), "hkcu\\기본 프로필");
}

TEST(RegistrySubkeys, OnlyKeyLinesOneLevelBelow) {
  // The output mixes the queried key, its values and deeper keys. The indented value HKNAME must
  // not pass for a key although it begins with HK, R23\Profile is one level too deep, Other\X has
  // another parent, and the lower-case hive is not taken as a key line.
  const std::string output =
      "\r\n"
      "HKEY_CURRENT_USER\\Software\\Gstarsoft\\GstarCAD\r\n"
      "    Version    REG_SZ    R23\r\n"
      "    HKNAME    REG_SZ    x\r\n"
      "\r\n"
      "HKEY_CURRENT_USER\\Software\\Gstarsoft\\GstarCAD\\R23\r\n"
      "HKCU\\SOFTWARE\\GSTARSOFT\\gstarcad\\2025\r\n"
      "HKEY_CURRENT_USER\\Software\\Gstarsoft\\GstarCAD\\R23\\Profile\r\n"
      "HKEY_CURRENT_USER\\Software\\Other\\X\r\n"
      "hkey_current_user\\software\\gstarsoft\\gstarcad\\lower\r\n"
      "H\r\n"
      "HKCU\\Software\\Gstarsoft\\GstarCAD\\2026\\\n"
      "HKCU\\Software\\Gstarsoft\\GstarCAD\\기본";
  // Names keep the order and spelling of the output. The backslash after 2026 is dropped, and the
  // last name counts although no line break ends it.
  const Names expected{"R23", "2025", "2026", "기본"};
  // The three spellings normalise to one path: long or short hive, with or without a trailing
  // backslash, in differing case.
  for (auto key : {"HKEY_CURRENT_USER\\Software\\Gstarsoft\\GstarCAD\\", "HKCU\\Software\\Gstarsoft\\GstarCAD",
                   "HKCU\\software\\gstarsoft\\GSTARCAD"})
    EXPECT_EQ(parse_registry_subkeys(key, output), expected) << key;
  EXPECT_EQ(parse_registry_subkeys("HKCU\\Software\\Gstarsoft\\GstarCAD\\R23", output), Names{"Profile"});
  EXPECT_EQ(parse_registry_subkeys("HKCU\\Software\\Gstarsoft\\GstarCAD", ""), Names{});
}

TEST(RegistrySubkeys, ThroughReg) {
  test::TempEnv env;
  // Listing reports failure as an empty list: no program here, a missing key and an expired time
  // limit below. A caller cannot tell these from a key without subkeys.
  EXPECT_EQ(list_registry_subkeys("HKCU\\Software"), Names{});  // no program
  test::FakeReg reg(env);
  reg.add_key("HKCU\\Software\\ZWSOFT\\ZWCAD\\2025\\Default");
  reg.add_key("HKCU\\Software\\ZWSOFT\\ZWCAD\\2024\\Default");
  // Order of the reg output, not sorted: 2025 was added first.
  EXPECT_EQ(list_registry_subkeys("HKCU\\Software\\ZWSOFT\\ZWCAD"), (Names{"2025", "2024"}));
  EXPECT_EQ(list_registry_subkeys("HKCU\\Software\\Missing"), Names{});
  reg.hang();
  EXPECT_EQ(list_registry_subkeys("HKCU\\Software\\ZWSOFT\\ZWCAD", 1500ms), Names{});
}

TEST(RegistryValues, AddedOrNamedInTheFailure) {
  test::TempEnv env;
  // A run that cannot start gives the value name and the runner's message. A run that reg refuses,
  // like MANAGED below, gives just the value name.
  EXPECT_EQ(test::error_text_of([] { reg_add_value("HKCU\\K", "LOADER", "REG_SZ", "x"); }),
            "레지스트리 등록 실행 실패(LOADER): reg 프로그램이 설정되지 않았습니다");
  test::FakeReg reg(env);
  reg_add_value("HKCU\\K", "LOADCTRLS", "REG_DWORD", "15");
  EXPECT_EQ(reg.value("HKCU\\K", "LOADCTRLS"), "15");
  // The /f switch makes reg overwrite an existing value without prompting, which matters on a
  // repeated install.
  EXPECT_EQ(reg.calls().back(), (Names{"add", "HKCU\\K", "/v", "LOADCTRLS", "/t", "REG_DWORD", "/d", "15", "/f"}));
  reg.fail_add("MANAGED");
  EXPECT_EQ(test::error_text_of([] { reg_add_value("HKCU\\K", "MANAGED", "REG_DWORD", "1"); }),
            "레지스트리 등록 실패: MANAGED");
}

// For gstarcad, 2025 and R25 are the first to take net8.0-windows. The R may be lower case and
// outer spaces are ignored. A number too large for 32 bits, or another letter such as V, falls
// back to net48 instead of failing. The zwcad rows stay on net48 even for 2025.
TEST(CloneFramework, YearRule) {
  struct Case {
    std::string platform, version, framework;
  } cases[] = {
      {"gstarcad", "2024", "net48"},          {"gstarcad", "R24", "net48"},
      {"gstarcad", "2025", "net8.0-windows"}, {"gstarcad", "R25", "net8.0-windows"},
      {"gstarcad", "r30", "net8.0-windows"},  {"gstarcad", " 2026 ", "net8.0-windows"},
      {"gstarcad", "R99999999999", "net48"},  {"gstarcad", "V2025", "net48"},
      {"zwcad", "2025", "net48"},             {"zwcad", "R30", "net48"},
  };
  for (auto& c : cases) EXPECT_EQ(clone_framework_for(c.platform, c.version), c.framework) << c.version;
}

const std::string kGstar = "HKCU\\Software\\Gstarsoft\\GstarCAD";
const std::string kZw = "HKCU\\Software\\ZWSOFT\\ZWCAD";

std::string app_key(const std::string& root, const std::string& version, const std::string& profile) {
  return root + "\\" + version + "\\" + profile + "\\Applications\\VelqorAutoCAD";
}

// The member order matters: reg, package and gstar are all initialised from env, so env has to be
// declared first.
struct CloneTest : ::testing::Test {
  test::TempEnv env;
  test::FakeReg reg{env};
  fs::path package = env.root() / "package";
  fs::path gstar = env.local_appdata() / "VELQOR" / "GSTAR";

  CloneTest() {
    for (auto framework : {"net48", "net8.0-windows"}) {
      // The DLL contains the name of its framework, so a copied file tells which build it came
      // from. The other two files exist to show that they are not copied.
      write_text(package / framework / "Velqor.AutoCAD.dll", framework);
      write_text(package / framework / "Velqor.AutoCAD.pdb", "pdb");
      write_text(package / framework / "Ombrix.Tools.dll", "ombrix");
    }
  }
};

TEST_F(CloneTest, GstarCadVersionsTakeTheirFramework) {
  reg.add_key(kGstar + "\\R23\\Default");
  reg.add_key(kGstar + "\\2025\\Default");
  // Each of these has a profile but is no version: R lacks digits, 2024a has a letter after them
  // and V2024 starts with the wrong letter.
  for (auto ignored : {"R", "2024a", "V2024"}) reg.add_key(kGstar + "\\" + ignored + "\\Default");
  auto result = register_clone_plugin("gstarcad", package);
  EXPECT_EQ(result.platform, "gstarcad");
  EXPECT_EQ(result.installed_targets, (Names{"GstarCAD R23/Default (net48)", "GstarCAD 2025/Default (net8.0-windows)"}));
  EXPECT_EQ(result.errors, Names{});
  EXPECT_EQ(test::read_text(gstar / "net48" / "Velqor.AutoCAD.dll"), "net48");
  EXPECT_EQ(test::read_text(gstar / "net8.0-windows" / "Velqor.AutoCAD.dll"), "net8.0-windows");
  EXPECT_FALSE(fs::exists(gstar / "net48" / "Velqor.AutoCAD.pdb"));
  EXPECT_FALSE(fs::exists(gstar / "net48" / "Ombrix.Tools.dll"));

  const auto key = app_key(kGstar, "R23", "Default");
  // The list is exact and in writing order, so an added or reordered value shows up here.
  EXPECT_EQ(reg.value_names(key), (Names{"DESCRIPTION", "LOADER", "LOADCTRLS", "MANAGED"}));
  EXPECT_EQ(reg.value(key, "DESCRIPTION"), "VELQOR AutoCAD Plugin (GstarCAD)");
  EXPECT_EQ(reg.value(key, "LOADER"), (gstar / "net48" / "Velqor.AutoCAD.dll").string());
  EXPECT_EQ(reg.value(key, "LOADCTRLS"), "15");
  EXPECT_EQ(reg.value(key, "MANAGED"), "1");
  EXPECT_EQ(reg.value(app_key(kGstar, "2025", "Default"), "LOADER"),
            (gstar / "net8.0-windows" / "Velqor.AutoCAD.dll").string());
  for (auto ignored : {"R", "2024a", "V2024"}) EXPECT_EQ(reg.value_names(app_key(kGstar, ignored, "Default")), Names{});
}

TEST_F(CloneTest, ZwcadAndProfiles) {
  reg.add_key(kZw + "\\2025\\Default");
  reg.add_key(kZw + "\\2025\\Drafting");
  auto result = register_clone_plugin("zwcad", package);
  EXPECT_EQ(result.installed_targets, (Names{"ZWCAD 2025/Default (net48)", "ZWCAD 2025/Drafting (net48)"}));
  // The package does offer net8.0-windows, but no target asked for it, so its folder is not
  // created.
  EXPECT_FALSE(fs::exists(env.local_appdata() / "VELQOR" / "ZWCAD" / "net8.0-windows"));
  EXPECT_EQ(reg.value(app_key(kZw, "2025", "Drafting"), "DESCRIPTION"), "VELQOR AutoCAD Plugin (ZWCAD)");
  EXPECT_EQ(reg.value(app_key(kZw, "2025", "Default"), "MANAGED"), "1");
}

TEST_F(CloneTest, PerTargetFailures) {
  reg.add_key(kGstar + "\\R24\\Default");
  reg.add_key(kGstar + "\\2025\\Default");
  reg.add_key(kGstar + "\\2026\\Default");
  // Takes away the build that 2025 and 2026 need. R24 must still be registered, and each of the
  // other two must report its own error.
  fs::remove_all(package / "net8.0-windows");
  auto result = register_clone_plugin("gstarcad", package);
  EXPECT_EQ(result.installed_targets, Names{"GstarCAD R24/Default (net48)"});
  EXPECT_EQ(result.errors, (Names{"2025/Default: net8.0-windows 프레임워크 산출물이 패키지에 없습니다",
                                  "2026/Default: net8.0-windows 프레임워크 산출물이 패키지에 없습니다"}));

  reg.fail_add("LOADCTRLS");
  result = register_clone_plugin("gstarcad", package);
  EXPECT_EQ(result.installed_targets, Names{});
  // R24 was added first, so its error is at index 0. The DLL copy succeeded this time; the
  // registry write is what keeps R24 out of the installed targets.
  EXPECT_EQ(result.errors[0], "R24/Default: 레지스트리 등록 실패: LOADCTRLS");
}

// Two profiles of one version need the same net48 copy. Each reports the refusal, so a copy that
// failed for the first is not taken as done for the second.
TEST_F(CloneTest, AFailedDeploymentIsTriedAgainByTheNextTarget) {
  reg.add_key(kGstar + "\\R23\\Default");
  reg.add_key(kGstar + "\\R23\\Second");
  fs::create_directories(env.root() / "elsewhere");
  fs::create_directories(gstar.parent_path());
  // The deployment folder itself becomes a link, so a copy that followed it would land in
  // elsewhere. Its parent is made first because creating a link does not create parent folders.
  fs::create_directory_symlink(env.root() / "elsewhere", gstar);
  auto result = register_clone_plugin("gstarcad", package);
  const auto refused = "net48 복사 실패: " + std::string(kLinkTargetRefused) + gstar.string();
  EXPECT_EQ(result.installed_targets, Names{});
  EXPECT_EQ(result.errors, (Names{refused, refused}));
  EXPECT_TRUE(fs::is_empty(env.root() / "elsewhere"));
  // No registry values without the copy, or LOADER would name a file that does not exist.
  EXPECT_EQ(reg.value_names(app_key(kGstar, "R23", "Default")), Names{});
}

TEST_F(CloneTest, KoreanProfileNamesSurviveTheCodePage) {
  reg.add_key(kZw + "\\2025\\기본 프로필");
  // The profile name is read from code page 949 output and then sent back as part of the key to
  // write. A decoding slip would register a different key, and the lookup below would find
  // nothing.
  reg.answer_in("windows-949", true);
  auto result = register_clone_plugin("zwcad", package);
  EXPECT_EQ(result.installed_targets, Names{"ZWCAD 2025/기본 프로필 (net48)"});
  EXPECT_EQ(reg.value(app_key(kZw, "2025", "기본 프로필"), "MANAGED"), "1");
}

TEST_F(CloneTest, NoPlaceToRegister) {
  const std::string gstar_text =
      "GstarCAD에 플러그인을 등록할 위치를 찾지 못했습니다 — GstarCAD를 한 번 실행한 뒤 다시 설치해 주세요.";
  // An empty registry, an unusable version name and a version without profiles all end in this one
  // text.
  EXPECT_EQ(test::error_text_of([&] { register_clone_plugin("gstarcad", package); }), gstar_text);
  reg.add_key(kGstar + "\\V2024\\Default");
  reg.add_key(kGstar + "\\2025");  // a version without profiles
  EXPECT_EQ(test::error_text_of([&] { register_clone_plugin("gstarcad", package); }), gstar_text);
  // A platform that is neither clone gets the general wording.
  EXPECT_EQ(test::error_text_of([&] { register_clone_plugin("autocad", package); }),
            "CAD에 플러그인을 등록할 위치를 찾지 못했습니다 — CAD를 한 번 실행한 뒤 다시 설치해 주세요.");
  // Targets are looked for before any file is copied.
  EXPECT_FALSE(fs::exists(gstar));
}

}  // namespace
}  // namespace vq::plugins
