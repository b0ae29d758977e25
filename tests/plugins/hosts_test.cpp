/*
 * Installs plug-ins for three design hosts: an add-in with a rewritten manifest, a plug-in file
 * with registry values, and a script extension that is copied only. It also clears a stored trust
 * decision. The manifest rewriting is first tested as pure text and then through the installed
 * file. Registry work goes to a fake reg that records its calls, and files land below a temporary
 * application data folder, so the tests can check what a failure left behind as well as what a
 * success wrote.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "plugins/install/hosts.hpp"
#include "plugins/install/link_safe.hpp"
#include "support/error_text.hpp"
#include "support/fake_reg.hpp"
#include "support/temp_env.hpp"

namespace vq::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// One warning line ends in CRLF and the other in LF. Each must vanish with its indentation and
// line break, so that no blank line remains in the result.
const std::string kManifest =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<RevitAddIns>\n"
    "  <AddIn Type=\"Application\">\n"
    "    <Assembly>VELQOR\\Velqor.Revit.dll</Assembly>\n"
    "    <SuppressedWarning>one</SuppressedWarning>\r\n"
    "    <SuppressedWarning>two</SuppressedWarning>\n"
    "    <VendorId>VELQOR</VendorId>\n"
    "  </AddIn>\n"
    "</RevitAddIns>\n";

// The ampersand of the user folder is escaped here, because a raw one would make the XML
// malformed.
const std::string kRewritten =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<RevitAddIns>\n"
    "  <AddIn Type=\"Application\">\n"
    "    <Assembly>C:\\Users\\A&amp;B\\VELQOR\\Velqor.Revit.dll</Assembly>\n"
    "    <VendorId>VELQOR</VendorId>\n"
    "  </AddIn>\n"
    "</RevitAddIns>\n";

TEST(RevitManifest, RewriteTable) {
  const std::string path = "C:\\Users\\A&B\\VELQOR\\Velqor.Revit.dll";
  // Just the first Assembly element is rewritten. An unclosed warning stays in the text, though
  // the two spaces before it are gone. A warning on the very first line has no line break before
  // it, and there the spaces remain.
  struct Case {
    std::string name, manifest, result, error;
  } cases[] = {
      {"relative path made absolute, warnings gone", kManifest, kRewritten, ""},
      {"markup in the path escaped", "<Assembly>x</Assembly>", "<Assembly>C:\\Users\\A&amp;B\\VELQOR\\Velqor.Revit.dll</Assembly>", ""},
      {"second assembly left alone", "<Assembly>a</Assembly>\n<Assembly>b</Assembly>",
       "<Assembly>" + std::string("C:\\Users\\A&amp;B\\VELQOR\\Velqor.Revit.dll") + "</Assembly>\n<Assembly>b</Assembly>", ""},
      {"no assembly", "<AddIn><FullClassName>X</FullClassName></AddIn>", "", "Velqor.Revit.addin에 Assembly 요소가 없습니다"},
      {"unclosed assembly", "<AddIn><Assembly>x</AddIn>", "", "Velqor.Revit.addin의 Assembly 요소가 닫히지 않았습니다"},
      {"unclosed warning keeps the rest", "<Assembly>x</Assembly>\n  <SuppressedWarning>a\n</AddIn>\n",
       "<Assembly>C:\\Users\\A&amp;B\\VELQOR\\Velqor.Revit.dll</Assembly>\n<SuppressedWarning>a\n</AddIn>\n", ""},
      {"warning on the first line", "  <SuppressedWarning>a</SuppressedWarning><Assembly>x</Assembly>",
       "  <Assembly>C:\\Users\\A&amp;B\\VELQOR\\Velqor.Revit.dll</Assembly>", ""},
  };
  for (auto& c : cases) {
    std::string out;
    // When the rewrite throws, out is never assigned, which is why the failing cases expect an
    // empty result.
    auto error = test::error_text_of([&] { out = rewrite_revit_manifest(c.manifest, path); });
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(out, c.result) << c.name;
  }
  // Angle brackets are escaped but quotes are not, since quotes are legal in element text.
  EXPECT_EQ(rewrite_revit_manifest("<Assembly></Assembly>", "<a>\"b\""), "<Assembly>&lt;a&gt;\"b\"</Assembly>");
}

// The later members are built from env, so it comes first. addins is just a path: no folder is
// made here, and an installation has to create it.
struct HostsTest : ::testing::Test {
  test::TempEnv env;
  fs::path package = env.root() / "package";
  fs::path addins = env.appdata() / "Autodesk" / "Revit" / "Addins" / "2025";

  // A Revit package folder: the assemblies at its top or in VELQOR.
  fs::path revit_package(bool in_subfolder) {
    auto dir = package / "revit-2025";
    write_text(dir / "Velqor.Revit.addin", kManifest);
    auto bin = in_subfolder ? dir / "VELQOR" : dir;
    // Each file holds its own name as content, so a copy can be recognised by reading it.
    for (auto name : {"Velqor.Revit.dll", "Velqor.Revit.deps.json", "Microsoft.CodeAnalysis.dll",
                      "Microsoft.CodeAnalysis.CSharp.dll", "Velqor.Revit.pdb"})
      write_text(bin / name, name);
    if (in_subfolder) write_text(bin / "runtimes" / "x.dll", "x");
    return dir;
  }

  std::string installed_manifest() { return read_text(addins / "Velqor.Revit.addin"); }
};

TEST_F(HostsTest, RevitAddinFromEitherLayout) {
  for (bool in_subfolder : {true, false}) {
    // Both folders are cleared for the second layout. Otherwise runtimes/x.dll from the first pass
    // would still be there when its absence is checked.
    fs::remove_all(package);
    fs::remove_all(addins);
    auto source = revit_package(in_subfolder);
    // The fallback manifest named last does not exist, so success shows that the one in the source
    // folder was used.
    EXPECT_EQ(test::error_text_of([&] { install_revit_addin(source, addins, source / "missing.addin"); }), "");
    EXPECT_EQ(read_text(addins / "VELQOR" / "Velqor.Revit.dll"), "Velqor.Revit.dll");
    EXPECT_EQ(read_text(addins / "VELQOR" / "Velqor.Revit.pdb"), "Velqor.Revit.pdb");
    // The nested file exists in the subfolder layout alone and shows that the copy goes down into
    // folders.
    EXPECT_EQ(fs::exists(addins / "VELQOR" / "runtimes" / "x.dll"), in_subfolder);
    auto manifest = installed_manifest();
    EXPECT_NE(manifest.find("<Assembly>" + (addins / "VELQOR" / "Velqor.Revit.dll").string() + "</Assembly>"),
              std::string::npos)
        << manifest;
    EXPECT_EQ(manifest.find("SuppressedWarning"), std::string::npos);
  }
}

TEST_F(HostsTest, RevitAddinFailures) {
  auto source = revit_package(false);
  // Copying ends at the first required file that is missing.
  fs::remove(source / "Microsoft.CodeAnalysis.dll");
  EXPECT_EQ(test::error_text_of([&] { install_revit_addin(source, addins, source / "x"); }),
            "빌드 산출물이 불완전합니다 — Microsoft.CodeAnalysis.dll 없음");
  EXPECT_TRUE(fs::exists(addins / "VELQOR" / "Velqor.Revit.deps.json"));  // copied before it stays
  // The manifest is written after the assemblies, so a broken package does not leave a manifest
  // pointing at an incomplete set.
  EXPECT_FALSE(fs::exists(addins / "Velqor.Revit.addin"));

  // The manifest falls back to the given path, then fails.
  write_text(source / "Microsoft.CodeAnalysis.dll", "m");
  // Moving the manifest out of the source folder forces the lookup to use the third argument.
  fs::rename(source / "Velqor.Revit.addin", package / "fallback.addin");
  EXPECT_EQ(test::error_text_of([&] { install_revit_addin(source, addins, package / "fallback.addin"); }), "");
  EXPECT_EQ(installed_manifest().find("SuppressedWarning"), std::string::npos);
  EXPECT_EQ(test::error_text_of([&] { install_revit_addin(source, addins, package / "gone.addin"); }),
            "Velqor.Revit.addin 매니페스트를 찾을 수 없습니다");

  write_text(source / "Velqor.Revit.addin", "<AddIn/>");
  EXPECT_EQ(test::error_text_of([&] { install_revit_addin(source, addins, source / "x"); }),
            "Velqor.Revit.addin에 Assembly 요소가 없습니다");
  // The byte FF is not valid UTF-8, so reading fails before any rewriting. Just the start of the
  // message is compared; what follows is the detail of the read error.
  write_text(source / "Velqor.Revit.addin", "<Assembly>\xFF</Assembly>");
  EXPECT_EQ(test::error_text_of([&] { install_revit_addin(source, addins, source / "x"); }).rfind(
                "addin 매니페스트 읽기 실패: ", 0),
            0u);

  // A link on the way to the add-in folder is refused before anything is written.
  fs::create_directories(env.root() / "elsewhere");
  fs::create_directories(env.appdata() / "Autodesk" / "Revit" / "Addins");
  // The link leads to an existing folder, so an installer that followed it would succeed and leave
  // files in elsewhere.
  fs::create_directory_symlink(env.root() / "elsewhere", env.appdata() / "Autodesk" / "Revit" / "Addins" / "2026");
  EXPECT_EQ(test::error_text_of([&] {
              install_revit_addin(source, env.appdata() / "Autodesk" / "Revit" / "Addins" / "2026", source / "x");
            }),
            std::string(kLinkTargetRefused) + (env.appdata() / "Autodesk" / "Revit" / "Addins" / "2026").string());
  EXPECT_TRUE(fs::is_empty(env.root() / "elsewhere"));
}

const std::string kCodeSigning = "HKCU\\SOFTWARE\\Autodesk\\Revit\\Autodesk Revit 2025\\CodeSigning";

// A value that is not there counts as a successful reset, whether reg says so in English or in
// Korean code page 949. A refusal, a time-out and a missing program are errors, and the last two
// use a different wording from the first.
TEST(RevitTrustReset, AnswersOfReg) {
  // "지정된 레지스트리 키 또는 값을 찾을 수 없습니다" is how Korean Windows says it.
  enum class Setup { present, missing, missing_korean_cp949, denied, hang, no_program };
  struct Case {
    Setup setup;
    std::string error;  // prefix
  } cases[] = {
      {Setup::present, ""},
      {Setup::missing, ""},
      {Setup::missing_korean_cp949, ""},
      {Setup::denied, "Revit 2025 VELQOR 신뢰 결정 초기화 실패:  error: access is denied.\r\n"},
      {Setup::hang, "Revit 신뢰 결정 초기화 실행 실패: "},  // and the time-out
      {Setup::no_program, "Revit 신뢰 결정 초기화 실행 실패: reg 프로그램이 설정되지 않았습니다"},
  };
  for (auto& c : cases) {
    test::TempEnv env;
    std::optional<test::FakeReg> reg;
    // Building the fake is what sets the reg program, so the no_program case leaves this optional
    // empty.
    if (c.setup != Setup::no_program) reg.emplace(env);
    if (c.setup == Setup::present) reg->set_value(kCodeSigning, std::string(kRevitTrustValue), "REG_DWORD", "1");
    if (c.setup == Setup::missing_korean_cp949) reg->answer_in("windows-949", true);
    // reg's own text is lowered before it is reported: "Access is DENIED." comes out as "access is
    // denied."
    if (c.setup == Setup::denied) reg->fail_every_run(5, "ERROR: Access is DENIED.");
    if (c.setup == Setup::hang) reg->hang();
    const auto started = std::chrono::steady_clock::now();
    // The hanging case gets a short limit to keep the test quick. That limit must appear in the
    // error, as checked below.
    const auto limit = c.setup == Setup::hang ? 1500ms : platform::kRegRunLimit;
    auto error = test::error_text_of([&] { reset_revit_trust_decision("2025", limit); });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    if (c.setup == Setup::hang) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_NE(error.find("1500 ms"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // Without a fake there is no call list to read, and dereferencing the empty optional would be
    // undefined behaviour.
    if (!reg || c.setup == Setup::hang) continue;
    // One call in total: the delete is sent without first querying whether the value exists.
    ASSERT_EQ(reg->calls().size(), 1u);
    EXPECT_EQ(reg->calls()[0], (std::vector<std::string>{"delete", kCodeSigning, "/v",
                                                         std::string(kRevitTrustValue), "/f"}));
    if (c.setup == Setup::present) {
      EXPECT_FALSE(reg->value(kCodeSigning, std::string(kRevitTrustValue)));
    }
  }
}

// A .NET-looking Rhino plug-in file.
void write_rhp(const fs::path& p) { write_text(p, "MZ....BSJB...."); }

const std::string kRhinoKey =
    "HKCU\\Software\\McNeel\\Rhinoceros\\8.0\\Plug-Ins\\a1b2c3d4-e5f6-7890-abcd-a4c01aacc4b0";

TEST_F(HostsTest, RhinoCopiedAndRegistered) {
  test::FakeReg reg(env);
  write_rhp(package / "Rhino8" / "Velqor.Rhino.rhp");
  write_text(package / "Rhino8" / "lib" / "a.dll", "a");
  auto folder = env.appdata() / "McNeel" / "Rhinoceros" / "8.0" / "Plug-ins" /
                "VELQOR (a1b2c3d4-e5f6-7890-abcd-a4c01aacc4b0)";
  // The version 8 given here becomes 8.0 in both the target folder and the registry key.
  EXPECT_EQ(register_rhino_plugin("8", package / "Rhino8"), "Rhino 8");
  EXPECT_TRUE(fs::exists(folder / "lib" / "a.dll"));
  EXPECT_EQ(reg.value_names(kRhinoKey),
            (std::vector<std::string>{"Name", "EnglishName", "FileName", "LoadMode", "IsDotNETPlugIn"}));
  // FileName points to the installed copy, not to the package, which may be gone later.
  EXPECT_EQ(reg.value(kRhinoKey, "FileName"), (folder / "Velqor.Rhino.rhp").string());
  EXPECT_EQ(reg.value(kRhinoKey, "Name"), "Velqor.Rhino");
  // There is one add call per value, in the order of the names above, so index 3 is LoadMode.
  EXPECT_EQ(reg.calls()[3], (std::vector<std::string>{"add", kRhinoKey, "/v", "LoadMode", "/t", "REG_DWORD", "/d",
                                                      "1", "/f"}));
}

TEST_F(HostsTest, RhinoFailures) {
  test::FakeReg reg(env);
  write_rhp(package / "Rhino8" / "Velqor.Rhino.rhp");
  reg.fail_add("LoadMode");
  EXPECT_EQ(test::error_text_of([&] { register_rhino_plugin("8", package / "Rhino8"); }),
            "레지스트리 등록 실패: LoadMode");
  // Values are written in order and the first refusal ends the work. The three written before
  // LoadMode stay, as nothing is rolled back.
  EXPECT_EQ(reg.value_names(kRhinoKey), (std::vector<std::string>{"Name", "EnglishName", "FileName"}));
  // Three successful adds and the refused one.
  EXPECT_EQ(reg.calls().size(), 4u);  // nothing after the failure

  // An invalid plug-in file is refused before anything is copied or registered.
  write_text(package / "Rhino7" / "Velqor.Rhino.rhp", "MZ no metadata");
  EXPECT_EQ(test::error_text_of([&] { register_rhino_plugin("7", package / "Rhino7"); }),
            "Rhino RHP가 유효한 .NET PE/CLR 어셈블리가 아닙니다");
  EXPECT_FALSE(fs::exists(env.appdata() / "McNeel" / "Rhinoceros" / "7.0"));
  EXPECT_EQ(reg.calls().size(), 4u);

  // The fake still exists, but with its variable unset no program is found. Unlike the message of
  // reg_add_value for a missing program, this one names no value.
  env.set("VELQOR_REG_PROGRAM", std::nullopt);
  EXPECT_EQ(test::error_text_of([&] { register_rhino_plugin("8", package / "Rhino8"); }),
            "레지스트리 등록 실패: reg 프로그램이 설정되지 않았습니다");
}

TEST_F(HostsTest, SketchUpExtension) {
  auto plugins = env.appdata() / "SketchUp" / "SketchUp 2024" / "SketchUp" / "Plugins";
  write_text(package / "velqor.rb", "loader v2");
  write_text(package / "velqor" / "main.rb", "main");
  // An older loader and an extra file are in place first: the loader must be replaced, while the
  // unrelated old.rb has to survive.
  write_text(plugins / "velqor.rb", "loader v1");
  write_text(plugins / "velqor" / "old.rb", "old");
  EXPECT_EQ(install_sketchup_extension("2024", package / "velqor.rb", package / "velqor"), "SketchUp 2024");
  EXPECT_EQ(read_text(plugins / "velqor.rb"), "loader v2");
  EXPECT_EQ(read_text(plugins / "velqor" / "main.rb"), "main");
  EXPECT_TRUE(fs::exists(plugins / "velqor" / "old.rb"));  // the tree copy deletes nothing

  // For a missing loader or folder the test requires an error but leaves its wording open.
  EXPECT_NE(test::error_text_of([&] { install_sketchup_extension("2025", package / "none.rb", package / "velqor"); }),
            "");
  EXPECT_EQ(test::error_text_of([&] { install_sketchup_extension("2025", package / "velqor.rb", package / "none"); })
                .empty(),
            false);
}

}  // namespace
}  // namespace vq::plugins
