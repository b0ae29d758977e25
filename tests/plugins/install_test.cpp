/*
 * Runs the plugin install and scan commands against a fake backend, a fake registry and temporary
 * Program Files and AppData folders. A test plants CAD executables, publishes a manifest with a
 * zip, calls plugin_install, and compares the returned JSON with the files, version markers,
 * registry calls and log lines left on disk and in the fakes. The fixture holds the paths and
 * fakes that the steps of a test share, so programs and package must be in place before the
 * install that is meant to see them. Later installs in a test build on what the earlier ones left,
 * which is how updates and failed updates are set up.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "auth/auth_fixture.hpp"
#include "plugins/install/link_safe.hpp"
#include "plugins/install/remote.hpp"
#include "support/error_text.hpp"
#include "support/fake_program_files.hpp"
#include "support/fake_reg.hpp"
#include "support/temp_env.hpp"
#include "support/zip_builder.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace vq::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeResponse;
using test::read_text;
using test::write_text;
using Files = std::map<std::string, std::string>;

// The Rhino test appends the version number to this text, so the two .rhp files differ and a file
// put in the wrong version's folder would show.
const std::string kRhp = "MZ....BSJB....";
// The Assembly path is relative here, while the Revit test looks for the DLL's full path in the
// installed manifest, so the install has to rewrite it.
const std::string kRevitManifest = "<AddIn>\n  <Assembly>VELQOR\\Velqor.Revit.dll</Assembly>\n</AddIn>\n";
const std::string kTrustKey = "HKCU\\SOFTWARE\\Autodesk\\Revit\\Autodesk Revit 2025\\CodeSigning";

// The order of the members matters: pf, reg and the paths are built from env, and bundle from
// plugins_dir, so env has to stay first.
struct InstallTest : test::AuthFixture {
  test::TempEnv env;
  test::FakeProgramFiles pf{env};
  test::FakeReg reg{env};
  fs::path plugins_dir = env.appdata() / "Autodesk" / "ApplicationPlugins";
  fs::path bundle = plugins_dir / "Velqor.AutoCAD.bundle";

  fs::path temp_dir() const { return env.local_appdata() / "@velqor" / "tmp"; }
  // Counts the direct entries of the temp folder. The folder may not exist before the first
  // install, and directory_iterator throws on a missing path, so that case counts as 0.
  long staged() const {
    return fs::exists(temp_dir()) ? std::distance(fs::directory_iterator(temp_dir()), fs::directory_iterator()) : 0;
  }
  // For "autocad" and "2025" the name is autocad-2025.ver. The file's text is the plugin version
  // that was installed for that CAD version.
  fs::path marker(const std::string& platform, const std::string& version) const {
    return env.appdata() / "VELQOR" / "studio-plugins" / (platform + "-" + version + ".ver");
  }
  // A missing marker gives nullopt, so comparing it with a version fails as an ordinary
  // expectation instead of an error while reading.
  std::optional<std::string> marker_text(const std::string& platform, const std::string& version) const {
    auto m = marker(platform, version);
    if (!fs::exists(m)) return std::nullopt;
    return read_text(m);
  }

  // A CAD program installed below Program Files.
  void cad(const std::string& relative) { pf.install(pf.root(), relative); }

  // Files is a map, so the entries go in sorted by name, whatever order the test wrote them in.
  // Folders get no entries of their own from here.
  static std::string zip_of(const Files& files) {
    std::vector<test::ZipEntry> entries;
    for (auto& [name, data] : files) entries.push_back(test::ZipEntry::file(name, data));
    return test::build_zip(entries);
  }
  // Publishes one package for the platform and serves its bytes; the
  // checksum is the package's unless given.
  void publish(const std::string& platform, const std::string& versions, const std::string& zip,
               const std::string& plugin_version = "1.4.1", std::optional<std::string> checksum = std::nullopt) {
    // versions is pasted in as raw JSON and must be an array literal such as ["2025"]. The other
    // values are not escaped either, so they must not contain quotes or backslashes.
    auto manifest = R"({"items":[{"pluginId":")" + platform + R"(","pluginVersion":")" + plugin_version +
                    R"(","artifactId":"pkg","checksumSha256":")" + checksum.value_or(crypto::sha256_hex(zip)) +
                    R"(","supportedCadTargets":[{"host":")" + platform + R"(","versions":)" + versions + "}]}]}";
    // Tests call publish again to put out another package, and count on the new answers taking the
    // place of the old ones on the same two routes.
    backend.route("GET", "/plugins/manifest", FakeResponse::text(200, manifest, "application/json"));
    backend.route("GET", "/plugins/artifacts/*", FakeResponse::text(200, zip, "application/zip"));
  }
  Outcome install(const std::string& platform) { return invoke("plugin_install", {{"platform", platform}}); }
  // ok speaks for the call as a whole: a single CAD version that could not be served appears in
  // the errors list of an ok result. EXPECT is used because gtest's ASSERT macros cannot return
  // from a function that has a value.
  json::value installed(const std::string& platform) {
    auto r = install(platform);
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  // The entry is written back to text, so key order counts in the comparisons. A platform that is
  // not listed gives an empty string, which matches none of the expected texts.
  std::string scan_entry(std::string_view platform) {
    auto r = invoke("plugin_scan");
    EXPECT_TRUE(r.ok) << r.error;
    for (auto& e : r.value.as_array())
      if (e.at("platform") == json::string(platform)) return json::write(e);
    return "";
  }
};

// A folder whose entries cannot be removed while this lives, also for root,
// whom modes do not stop: immutable then, read-only otherwise. Held by a
// descriptor, so it can be let go after the folder has been moved.
class LockedFolder {
 public:
  // A constructor cannot report failure to gtest, so it is kept in error_ and the test decides
  // whether to skip.
  explicit LockedFolder(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    // Removing an entry needs write permission on the folder that holds it, so taking the write
    // bits off the folder is enough for an ordinary user.
    if (::geteuid() != 0) {
      if (::fchmod(fd_, 0555) != 0) error_ = std::strerror(errno);
      return;
    }
    int flags = 0;
    // The current flags are read first so that the immutable bit is added to them and the others
    // stay. If either ioctl fails, control falls through to the error below, and errno is still
    // that of the failed call.
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0) return;
    }
    error_ = std::string("immutable flag: ") + std::strerror(errno);
  }
  // The lock is a local of the test body, so it is released before the fixture's members are
  // destroyed.
  ~LockedFolder() {
    release();
    if (fd_ >= 0) ::close(fd_);
  }
  void release() {
    // Does nothing if the lock was never taken. A test may call it early; the destructor then
    // repeats it, which changes nothing more.
    if (fd_ < 0 || !error_.empty()) return;
    if (::geteuid() != 0) {
      ::fchmod(fd_, 0755);
      return;
    }
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
  }
  // Empty when the folder is locked.
  const std::string& error() const { return error_; }

 private:
  // Negative when the folder could not be opened, and then there is nothing to release or close.
  int fd_;
  std::string error_;
};

// Has no DLL for 2024, so a machine with both AutoCAD versions gets one of them served and one
// reported.
const Files kAutocad2025Only = {{"Velqor.AutoCAD.bundle/PackageContents.xml", "<new/>"},
                                {"Velqor.AutoCAD.bundle/Contents/2025/Velqor.AutoCAD.dll", "dll 2025"}};

// One version missing from the package does not fail the call: the other is installed and marked,
// and the missing one becomes an error with its version in front.
TEST_F(InstallTest, AutocadBundleServesTheVersionsItHoldsAndOnlyThoseAreMarked) {
  sign_in();
  cad("Autodesk/AutoCAD 2024/acad.exe");
  cad("Autodesk/AutoCAD 2025/acad.exe");
  publish("autocad", R"(["2025"])", zip_of(kAutocad2025Only));
  EXPECT_EQ(json::write(installed("autocad")),
            R"({"platform":"autocad","installedTargets":["AutoCAD 2025"],)"
            R"("errors":["2024: 원격 패키지에 이 AutoCAD 버전용 DLL이 없습니다"]})");
  EXPECT_EQ(read_text(bundle / "PackageContents.xml"), "<new/>");
  EXPECT_EQ(read_text(bundle / "Contents" / "2025" / "Velqor.AutoCAD.dll"), "dll 2025");
  EXPECT_EQ(marker_text("autocad", "2025"), "1.4.1");
  EXPECT_FALSE(marker_text("autocad", "2024"));
  EXPECT_EQ(staged(), 0);
  // Two AutoCAD versions are installed, yet the manifest and the package are each fetched once for
  // the platform.
  EXPECT_EQ(backend.count("GET", "/plugins/manifest"), 1u);
  EXPECT_EQ(backend.count("GET", "/plugins/artifacts/*"), 1u);
  // Nothing of the swap is left beside the bundle.
  EXPECT_EQ(std::distance(fs::directory_iterator(plugins_dir), fs::directory_iterator()), 1);

  // Installed and current; a newer package makes it an update again.
  EXPECT_EQ(scan_entry("autocad"), R"({"platform":"autocad","cadVersions":["2024","2025"],)"
                                   R"("pluginInstalledVersions":["2025"],"pluginUpdateRequiredVersions":[]})");
  // Published but not installed: the marker still says 1.4.1 while the manifest says 1.5.0, so
  // 2025 needs an update. 2024 has no marker and stays out of both lists.
  publish("autocad", R"(["2025"])", zip_of(kAutocad2025Only), "1.5.0");
  EXPECT_EQ(scan_entry("autocad"), R"({"platform":"autocad","cadVersions":["2024","2025"],)"
                                   R"("pluginInstalledVersions":["2025"],"pluginUpdateRequiredVersions":["2025"]})");
}

// Covers two failures, a package refused as incomplete and a copy that breaks off, against one old
// bundle with marker 1.0.0. Both must leave bundle and marker as they were.
TEST_F(InstallTest, AutocadWholeInstallFailuresKeepThePreviousBundle) {
  sign_in();
  cad("Autodesk/AutoCAD 2025/acad.exe");
  write_text(bundle / "PackageContents.xml", "<old/>");
  write_text(bundle / "Contents" / "2025" / "Velqor.AutoCAD.dll", "old dll");
  write_text(marker("autocad", "2025"), "1.0.0");

  // PackageContents.xml is missing, which concerns the bundle as a whole, so the call itself fails
  // instead of listing an error for 2025.
  publish("autocad", R"(["2025"])", zip_of({{"Velqor.AutoCAD.bundle/Contents/2025/Velqor.AutoCAD.dll", "x"}}));
  auto r = install("autocad");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "원격 플러그인 패키지 설치 실패: 원격 AutoCAD 플러그인 패키지가 불완전합니다");
  EXPECT_EQ(staged(), 0);
  EXPECT_EQ(marker_text("autocad", "2025"), "1.0.0");

  // A copy that fails part-way: a link inside the unpacked bundle.
  auto staging = env.root() / "staging";
  // From here the install function is called directly on a hand-made unpacked package, because the
  // test needs a link in it.
  write_text(staging / "Velqor.AutoCAD.bundle" / "PackageContents.xml", "<new/>");
  write_text(staging / "Velqor.AutoCAD.bundle" / "Contents" / "2025" / "Velqor.AutoCAD.dll", "new dll");
  write_text(env.root() / "outside.txt", "secret");
  auto link = staging / "Velqor.AutoCAD.bundle" / "Contents" / "2025" / "zz.dll";
  // The link points at a real file, so a copy that followed it would succeed and carry outside
  // content into the bundle. The refusal has to come from the link check.
  fs::create_symlink(env.root() / "outside.txt", link);
  EXPECT_EQ(test::error_text_of([&] { install_remote_plugin_package("autocad", {"2025"}, staging, "1.4.1"); }),
            std::string(kLinkCopyRefused) + link.string());
  EXPECT_EQ(read_text(bundle / "PackageContents.xml"), "<old/>");
  EXPECT_EQ(read_text(bundle / "Contents" / "2025" / "Velqor.AutoCAD.dll"), "old dll");
  // The one entry is the old bundle; a half-made copy left beside it would be a second.
  EXPECT_EQ(std::distance(fs::directory_iterator(plugins_dir), fs::directory_iterator()), 1);
  // The call removes the staging folder it was given even when it throws, so the next step has to
  // write a new one.
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(marker_text("autocad", "2025"), "1.0.0");

  // An empty version list still replaces the bundle.
  write_text(staging / "Velqor.AutoCAD.bundle" / "PackageContents.xml", "<empty list/>");
  // No version is asked for, so the missing DLLs are no error, and both lists in the result stay
  // empty.
  auto result = install_remote_plugin_package("autocad", {}, staging, "1.4.1");
  EXPECT_EQ(json::write(plugin_install_result_json(result)), R"({"platform":"autocad","installedTargets":[],"errors":[]})");
  EXPECT_EQ(read_text(bundle / "PackageContents.xml"), "<empty list/>");
}

// A bundle is replaced by moving the old one aside, and removing it comes after. If that removal
// fails, the install still counts as done, with one log line, and a later install clears the
// leftover.
TEST_F(InstallTest, AnOldBundleThatCannotBeRemovedLeavesTheUpdateDone) {
  sign_in();
  cad("Autodesk/AutoCAD 2025/acad.exe");
  publish("autocad", R"(["2025"])", zip_of(kAutocad2025Only));
  installed("autocad");
  // Written before the lock is taken, since nothing can be added to the folder afterwards. It is
  // this entry that keeps the old bundle from being removed.
  write_text(bundle / "locked" / "in-use.dll", "held");
  LockedFolder lock(bundle / "locked");
  // Setting the immutable flag depends on the file system and on privileges, so a place that
  // refuses it skips the test instead of failing it.
  if (!lock.error().empty()) GTEST_SKIP() << "cannot lock a folder here: " << lock.error();

  // The new bundle goes in; the old one cannot be removed.
  publish("autocad", R"(["2025"])",
          zip_of({{"Velqor.AutoCAD.bundle/PackageContents.xml", "<1.5/>"},
                  {"Velqor.AutoCAD.bundle/Contents/2025/Velqor.AutoCAD.dll", "dll 1.5"}}),
          "1.5.0");
  {
    // The block ends this capture before the second one further down begins.
    log::Capture logs;
    EXPECT_EQ(json::write(installed("autocad")),
              R"({"platform":"autocad","installedTargets":["AutoCAD 2025"],"errors":[]})");
    // ASSERT, because the next check reads the first line and there must be one.
    ASSERT_EQ(logs.lines().size(), 1u) << logs.joined();
    EXPECT_TRUE(logs.lines()[0].starts_with(std::string(kOldCopyLeftBehind) + (plugins_dir / ".Velqor.AutoCAD.bundle.old-").string()))
        << logs.lines()[0];
  }
  EXPECT_EQ(read_text(bundle / "PackageContents.xml"), "<1.5/>");
  EXPECT_FALSE(fs::exists(bundle / "locked"));
  EXPECT_EQ(marker_text("autocad", "2025"), "1.5.0");
  EXPECT_EQ(scan_entry("autocad"), R"({"platform":"autocad","cadVersions":["2025"],)"
                                   R"("pluginInstalledVersions":["2025"],"pluginUpdateRequiredVersions":[]})");
  // The new bundle and the old one that was moved aside.
  EXPECT_EQ(std::distance(fs::directory_iterator(plugins_dir), fs::directory_iterator()), 2);
  EXPECT_EQ(staged(), 0);

  // Once it can go, the next install removes it.
  lock.release();
  publish("autocad", R"(["2025"])", zip_of(kAutocad2025Only), "1.6.0");
  log::Capture logs;
  installed("autocad");
  EXPECT_TRUE(logs.lines().empty()) << logs.joined();
  // Down to one entry: the install removed the leftover of the earlier update as well as the
  // bundle it has just replaced.
  EXPECT_EQ(std::distance(fs::directory_iterator(plugins_dir), fs::directory_iterator()), 1);
  EXPECT_EQ(marker_text("autocad", "2025"), "1.6.0");
}

// A Revit version is reported and marked once its files are copied and its trust value is deleted
// from the registry. The second half makes the deletion fail after the files have gone in.
TEST_F(InstallTest, RevitCountsOnlyWithItsTrustReset) {
  sign_in();
  cad("Autodesk/Revit 2025/Revit.exe");
  // The revit-2025 folder exists in the package only; what is below it lands directly in Revit's
  // Addins/2025 folder.
  const Files package = {{"revit-2025/Velqor.Revit.addin", kRevitManifest},
                         {"revit-2025/VELQOR/Velqor.Revit.dll", "revit dll"}};
  publish("revit", R"(["2025"])", zip_of(package));
  EXPECT_EQ(json::write(installed("revit")),
            R"({"platform":"revit","installedTargets":["Revit 2025"],"errors":[]})");
  auto addins = env.appdata() / "Autodesk" / "Revit" / "Addins" / "2025";
  EXPECT_EQ(read_text(addins / "VELQOR" / "Velqor.Revit.dll"), "revit dll");
  EXPECT_NE(read_text(addins / "Velqor.Revit.addin").find((addins / "VELQOR" / "Velqor.Revit.dll").string()),
            std::string::npos);
  EXPECT_EQ(marker_text("revit", "2025"), "1.4.1");
  // Looks at the last registry call, so the deletion must stay the final registry step of the
  // install.
  EXPECT_EQ(reg.calls().back(),
            (std::vector<std::string>{"delete", kTrustKey, "/v", std::string(kRevitTrustValue), "/f"}));

  // A newer package whose trust reset fails: files in place, old marker kept,
  // still an update.
  publish("revit", R"(["2025"])", zip_of({{"revit-2025/Velqor.Revit.addin", kRevitManifest},
                                          {"revit-2025/VELQOR/Velqor.Revit.dll", "revit dll 2"}}),
          "1.5.0");
  // Copying files does not go through the registry, so the install gets as far as the trust reset
  // and fails there.
  reg.fail_every_run(5, "ERROR: Access is denied.");
  // The registry's message comes back in lower case and with a line end. In the raw string \r\n is
  // the JSON escape, not a real line break.
  EXPECT_EQ(json::write(installed("revit")),
            R"({"platform":"revit","installedTargets":[],)"
            R"("errors":["2025: Revit 2025 VELQOR 신뢰 결정 초기화 실패:  error: access is denied.\r\n"]})");
  EXPECT_EQ(read_text(addins / "VELQOR" / "Velqor.Revit.dll"), "revit dll 2");
  EXPECT_EQ(marker_text("revit", "2025"), "1.4.1");
  EXPECT_EQ(staged(), 0);
  // The 1.4.1 marker keeps 2025 in the installed list, and its difference from 1.5.0 keeps it in
  // the update list. Had the marker been written before the reset, the scan would show nothing
  // left to do.
  EXPECT_EQ(scan_entry("revit"), R"({"platform":"revit","cadVersions":["2025"],)"
                                 R"("pluginInstalledVersions":["2025"],"pluginUpdateRequiredVersions":["2025"]})");
}

// The Rhino package has a folder for each version, whereas the SketchUp package holds one plugin
// that goes to both installed versions.
TEST_F(InstallTest, RhinoAndSketchupPerVersion) {
  sign_in();
  cad("Rhino 7/System/Rhino.exe");
  cad("Rhino 8/System/Rhino.exe");
  publish("rhino", R"(["7","8"])",
          zip_of({{"Rhino7/Velqor.Rhino.rhp", kRhp + "7"}, {"Rhino8/Velqor.Rhino.rhp", kRhp + "8"}}));
  EXPECT_EQ(json::write(installed("rhino")),
            R"({"platform":"rhino","installedTargets":["Rhino 7","Rhino 8"],"errors":[]})");
  for (std::string v : {"7", "8"}) {
    auto rhp = env.appdata() / "McNeel" / "Rhinoceros" / (v + ".0") / "Plug-ins" /
               "VELQOR (a1b2c3d4-e5f6-7890-abcd-a4c01aacc4b0)" / "Velqor.Rhino.rhp";
    EXPECT_EQ(read_text(rhp), kRhp + v);
    // The registry value must name the file of its own version: for "7" both the key and the path
    // contain 7.0.
    EXPECT_EQ(reg.value("HKCU\\Software\\McNeel\\Rhinoceros\\" + v + ".0\\Plug-Ins\\a1b2c3d4-e5f6-7890-abcd-a4c01aacc4b0",
                        "FileName"),
              rhp.string());
    EXPECT_EQ(marker_text("rhino", v), "1.4.1");
  }

  cad("SketchUp/SketchUp 2024/SketchUp.exe");
  cad("SketchUp/SketchUp 2025/SketchUp.exe");
  // velqor/main.rb is missing. Unlike an incomplete AutoCAD bundle, this is reported once for each
  // SketchUp version, and the call stays ok.
  publish("sketchup", R"(["2025"])", zip_of({{"velqor.rb", "loader"}}));
  EXPECT_EQ(json::write(installed("sketchup")),
            R"({"platform":"sketchup","installedTargets":[],"errors":["2024: 원격 SketchUp 플러그인 패키지가 불완전합니다",)"
            R"("2025: 원격 SketchUp 플러그인 패키지가 불완전합니다"]})");
  EXPECT_FALSE(marker_text("sketchup", "2025"));
  publish("sketchup", R"(["2025"])", zip_of({{"velqor.rb", "loader"}, {"velqor/main.rb", "main"}}));
  // The manifest names 2025 only, yet 2024 is installed too.
  EXPECT_EQ(json::write(installed("sketchup")),
            R"({"platform":"sketchup","installedTargets":["SketchUp 2024","SketchUp 2025"],"errors":[]})");
  EXPECT_EQ(read_text(env.appdata() / "SketchUp" / "SketchUp 2025" / "SketchUp" / "Plugins" / "velqor" / "main.rb"),
            "main");
  EXPECT_EQ(marker_text("sketchup", "2024"), "1.4.1");
  EXPECT_EQ(staged(), 0);
}

TEST_F(InstallTest, GstarcadRegistersEveryProfileTheHostMade) {
  sign_in();
  cad("Gstarsoft/GstarCAD 2024/gcad.exe");
  cad("Gstarsoft/GstarCAD 2025/gcad.exe");
  publish("gstarcad", R"(["2024"])", zip_of({{"net48/Velqor.AutoCAD.dll", "net48 dll"}}));
  // Both programs are found, but the registry has no profile to register the plugin in, so the
  // whole call fails and no marker is written.
  auto r = install("gstarcad");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "GstarCAD에 플러그인을 등록할 위치를 찾지 못했습니다 — GstarCAD를 한 번 실행한 뒤 다시 설치해 주세요.");
  EXPECT_FALSE(marker_text("gstarcad", "2024"));
  EXPECT_EQ(staged(), 0);

  // Adds a profile for 2024 alone; 2025 still has none.
  reg.add_key("HKCU\\Software\\Gstarsoft\\GstarCAD\\2024\\Default");
  // The raw string needs the x delimiter because the text itself contains a closing parenthesis
  // followed by a quote.
  EXPECT_EQ(json::write(installed("gstarcad")),
            R"x({"platform":"gstarcad","installedTargets":["GstarCAD 2024/Default (net48)"],"errors":[]})x");
  EXPECT_EQ(read_text(env.local_appdata() / "VELQOR" / "GSTAR" / "net48" / "Velqor.AutoCAD.dll"), "net48 dll");
  EXPECT_EQ(marker_text("gstarcad", "2024"), "1.4.1");
  // The marker is expected for 2025 as well, although only the 2024 profile appears among the
  // targets.
  EXPECT_EQ(marker_text("gstarcad", "2025"), "1.4.1");
  EXPECT_EQ(staged(), 0);
}

TEST_F(InstallTest, RouteTexts) {
  cad("Autodesk/AutoCAD 2025/acad.exe");
  cad("ZWSOFT/ZWCAD 2025/ZWCAD.exe");
  const auto zip = zip_of(kAutocad2025Only);
  // The cases share one fixture and run in order. The signed-out case has to stay first, since
  // nothing in the loop signs out again, and routes set by one case are still there for the next.
  struct Case {
    std::string label, platform;
    bool signed_in;
    std::function<void()> setup;
    std::string error;
    // Tells errors found before a request is sent from those that need the backend's answer.
    bool asks_backend;
  } cases[] = {
      {"signed out", "autocad", false, [&] { publish("autocad", R"(["2025"])", zip); },
       "원격 플러그인 패키지 설치 실패: 로그인이 필요합니다", false},
      {"capitals", "AutoCAD", true, [] {}, "unknown platform: AutoCAD", false},
      {"revit missing", "revit", true, [&] { publish("revit", R"(["2025"])", zip); }, "revit 설치를 찾지 못했습니다", false},
      {"gstarcad missing", "gstarcad", true, [] {}, "GstarCAD 설치를 찾지 못했습니다", false},
      {"no zwcad package", "zwcad", true, [&] { publish("autocad", R"(["2025"])", zip); },
       "ZWCAD 플러그인을 내려받지 못했습니다: zwcad용 원격 플러그인 패키지가 없습니다 (CAD 버전: 2025)", true},
      {"wrong checksum", "autocad", true, [&] { publish("autocad", R"(["2025"])", zip, "1.4.1", std::string(64, '0')); },
       "원격 플러그인 패키지 설치 실패: autocad 1.4.1 플러그인 패키지 체크섬 불일치: expected " + std::string(64, '0') +
           ", actual " + crypto::sha256_hex(zip),
       true},
  };
  for (auto& c : cases) {
    if (c.signed_in) sign_in();
    c.setup();
    // Cleared after sign-in and setup, so the check below sees just the requests of the install.
    backend.clear_requests();
    auto r = install(c.platform);
    EXPECT_FALSE(r.ok) << c.label;
    EXPECT_EQ(r.error, c.error) << c.label;
    EXPECT_EQ(!backend.requests().empty(), c.asks_backend) << c.label;
    EXPECT_FALSE(fs::exists(bundle)) << c.label;
    EXPECT_EQ(staged(), 0) << c.label;
  }
}

// Two calls for one platform may download and unpack side by side, but must take turns at
// replacing the bundle.
TEST_F(InstallTest, InstallsOfOnePlatformRunOneAfterTheOther) {
  sign_in();
  cad("Autodesk/AutoCAD 2024/acad.exe");
  cad("Autodesk/AutoCAD 2025/acad.exe");
  publish("autocad", R"(["2025"])",
          zip_of({{"Velqor.AutoCAD.bundle/PackageContents.xml", "<both/>"},
                  {"Velqor.AutoCAD.bundle/Contents/2024/Velqor.AutoCAD.dll", "2024"},
                  {"Velqor.AutoCAD.bundle/Contents/2025/Velqor.AutoCAD.dll", "2025"}}));
  // Sized before the threads start, because they write to its elements by reference and growing
  // the vector would move them.
  std::vector<Outcome> outcomes(2);
  std::vector<std::thread> calls;
  {
    // While another install holds the platform, both calls fetch and unpack
    // but neither touches the bundle.
    auto held = lock_plugin_installs("autocad");
    for (auto& o : outcomes) calls.emplace_back([&] { o = install("autocad"); });
    // Waits up to 200 times 50 ms, that is 10 seconds, and stops as soon as both packages are
    // unpacked.
    for (int i = 0; i < 200 && staged() < 2; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(staged(), 2);
    // Leaves time for a call that ignored the lock to create the plugins folder, which the next
    // check would notice.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(plugins_dir));
  }
  // Joined after the block has let go of the lock; joining inside it would wait forever for calls
  // that are themselves waiting.
  for (auto& t : calls) t.join();
  // The second call finds the bundle of the first and replaces it, so both report the same
  // targets.
  for (auto& o : outcomes) {
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(json::write(o.value), R"({"platform":"autocad","installedTargets":["AutoCAD 2024","AutoCAD 2025"],"errors":[]})");
  }
  EXPECT_EQ(read_text(bundle / "PackageContents.xml"), "<both/>");
  EXPECT_EQ(read_text(bundle / "Contents" / "2024" / "Velqor.AutoCAD.dll"), "2024");
  EXPECT_EQ(std::distance(fs::directory_iterator(plugins_dir), fs::directory_iterator()), 1);
  EXPECT_EQ(staged(), 0);
}

}  // namespace
}  // namespace vq::plugins
