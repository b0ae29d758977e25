/*
 * Runs the plug-in scan against a fake machine and a fake back end and compares the JSON it
 * reports. Each test first lays out host programs, plug-in files and version markers, then sets
 * the manifest answer and scans. An update is reported for an installed plug-in whose marker is
 * older than the package serving that version. The last two tests cover time: the scan stops
 * waiting for a slow back end, and an abandoned scan must not keep the sign-in lock.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "auth/auth_fixture.hpp"
#include "plugins/scan.hpp"
#include "support/fake_program_files.hpp"
#include "support/temp_env.hpp"

namespace vq::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeResponse;

struct ScanTest : test::AuthFixture {
  // Declared first because the fake program folders and the bundle path are both built from it.
  test::TempEnv env;
  test::FakeProgramFiles pf{env};
  fs::path bundle = env.appdata() / "Autodesk" / "ApplicationPlugins" / "Velqor.AutoCAD.bundle";

  // An AutoCAD version on the machine, with or without the plug-in.
  void autocad(const std::string& version, bool plugin) {
    pf.install(pf.root(), "Autodesk/AutoCAD " + version + "/acad.exe");
    if (!plugin) return;
    test::write_text(bundle / "PackageContents.xml", "<xml/>");
    test::write_text(bundle / "Contents" / version / "Velqor.AutoCAD.dll", "dll");
  }
  fs::path marker(const std::string& version) const {
    return env.appdata() / "VELQOR" / "studio-plugins" / ("autocad-" + version + ".ver");
  }
  // versions is pasted in unquoted and must be a JSON array such as ["2024"], while plugin_version
  // is put between quotes and must need no escaping.
  void publish(std::string plugin_version, std::string versions) {
    backend.route("GET", "/plugins/manifest",
                  FakeResponse::text(200,
                                     R"({"items":[{"pluginId":"autocad","pluginVersion":")" + plugin_version +
                                         R"(","artifactId":"a","checksumSha256":"c","supportedCadTargets":[{"host":"autocad","versions":)" +
                                         versions + "}]}]}",
                                     "application/json"));
  }
  json::value scan() {
    auto r = invoke("plugin_scan");
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  static std::string entry(const json::value& report, std::string_view platform) {
    for (auto& e : report.as_array())
      if (e.at("platform") == json::string(platform)) return json::write(e);
    // A platform absent from the report gives an empty text, which fails the caller's comparison.
    return "";
  }
};

TEST_F(ScanTest, NothingInstalledAsksNobody) {
  // Being signed in matters here: the silence must come from having nothing to update, not from
  // the lack of a token. The recorded requests are cleared so that just the scan's own would
  // remain.
  sign_in();
  backend.clear_requests();
  auto report = scan();
  // Comparing the whole text pins the order of platforms and keys, and that platforms without any
  // host still get an entry.
  EXPECT_EQ(json::write(report),
            R"([{"platform":"revit","cadVersions":[],"pluginInstalledVersions":[],"pluginUpdateRequiredVersions":[]},)"
            R"({"platform":"rhino","cadVersions":[],"pluginInstalledVersions":[],"pluginUpdateRequiredVersions":[]},)"
            R"({"platform":"sketchup","cadVersions":[],"pluginInstalledVersions":[],"pluginUpdateRequiredVersions":[]},)"
            R"({"platform":"autocad","cadVersions":[],"pluginInstalledVersions":[],"pluginUpdateRequiredVersions":[]},)"
            R"({"platform":"zwcad","cadVersions":[],"pluginInstalledVersions":[],"pluginUpdateRequiredVersions":[]},)"
            R"({"platform":"gstarcad","cadVersions":[],"pluginInstalledVersions":[],"pluginUpdateRequiredVersions":[]}])");
  EXPECT_TRUE(backend.requests().empty());
  // CAD programs without the plug-in do not ask either.
  autocad("2024", false);
  EXPECT_EQ(entry(scan(), "autocad"),
            R"({"platform":"autocad","cadVersions":["2024"],"pluginInstalledVersions":[],"pluginUpdateRequiredVersions":[]})");
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(ScanTest, MarkersOlderThanThePackageNeedAnUpdate) {
  sign_in();
  autocad("2024", true);
  // 2025 has the host but no plug-in, so it shows up in cadVersions and in neither of the other
  // lists.
  autocad("2025", false);
  publish("1.4.1", R"(["2024"])");
  struct Case {
    std::optional<std::string> marker;  // nullopt: no file
    bool update;
  };
  const Case cases[] = {
      {"1.4.0", true},   {"1.4.1\n", false}, {"1.5", false}, {"1.4.1.0", false},
      {"", true},        {" \n", true},      {std::nullopt, true}, {"\xff\xfe", true},
  };
  for (auto& c : cases) {
    // Clears the previous row's marker, so the row without one really finds no file.
    fs::remove(marker("2024"));
    if (c.marker) test::write_text(marker("2024"), *c.marker);
    auto expected = std::string(R"({"platform":"autocad","cadVersions":["2024","2025"],"pluginInstalledVersions":["2024"],)") +
                    (c.update ? R"("pluginUpdateRequiredVersions":["2024"]})" : R"("pluginUpdateRequiredVersions":[]})");
    EXPECT_EQ(entry(scan(), "autocad"), expected) << c.marker.value_or("(none)");
  }
  auto manifest = backend.requests("GET", "/plugins/manifest");
  ASSERT_FALSE(manifest.empty());
  EXPECT_EQ(manifest[0].query, "os=windows&desktopVersion=0.1.39");
}

TEST_F(ScanTest, AVersionNoPackageServesIsNeverAnUpdate) {
  sign_in();
  autocad("2023", true);
  autocad("2024", true);
  // Neither version has a marker, which would make both outdated. 2023 stays off the list because
  // the package does not name it.
  publish("9.9", R"(["2024"])");
  EXPECT_EQ(entry(scan(), "autocad"),
            R"({"platform":"autocad","cadVersions":["2023","2024"],"pluginInstalledVersions":["2023","2024"],)"
            R"("pluginUpdateRequiredVersions":["2024"]})");
}

TEST_F(ScanTest, WithoutAManifestTheReportHasNoUpdates) {
  autocad("2024", true);
  // With no marker on disk, 9.9 would call for an update if it were read, so an empty list shows
  // that the manifest was not used.
  publish("9.9", R"(["2024"])");
  const auto without = R"({"platform":"autocad","cadVersions":["2024"],"pluginInstalledVersions":["2024"],)"
                       R"("pluginUpdateRequiredVersions":[]})";
  // Signed out: no request at all.
  EXPECT_EQ(entry(scan(), "autocad"), without);
  EXPECT_EQ(backend.count("GET", "/plugins/manifest"), 0u);
  sign_in();
  // One answer fails by its status, the other is valid JSON of the wrong shape. Both leave the
  // scan successful, with the installed versions still listed.
  for (auto answer : {FakeResponse::text(500, "down"), FakeResponse::text(200, "{\"items\":1}")}) {
    backend.route("GET", "/plugins/manifest", answer);
    EXPECT_EQ(entry(scan(), "autocad"), without);
  }
}

TEST_F(ScanTest, ASlowBackEndIsNotWaitedFor) {
  sign_in();
  autocad("2024", true);
  auto slow = FakeResponse::text(200, R"({"items":[]})", "application/json");
  // Twice the upper bound of 60 s checked below, so giving up and waiting for the answer cannot be
  // confused.
  slow.delay = 120s;
  backend.route("GET", "/plugins/manifest", slow);
  auto started = std::chrono::steady_clock::now();
  auto report = scan();
  auto took = std::chrono::steady_clock::now() - started;
  // The scan's own 4 s, never the back end's answer (a loaded machine may
  // add to the 4 s; only waiting for the answer takes 120).
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(entry(report, "autocad"),
            R"({"platform":"autocad","cadVersions":["2024"],"pluginInstalledVersions":["2024"],"pluginUpdateRequiredVersions":[]})");
}

TEST_F(ScanTest, AnAbandonedRefreshReleasesTheSignInLock) {
  sign_in("acc-1", "ref-1", true, 1);  // the token needs a refresh
  autocad("2024", true);
  auto stalled = FakeResponse::json(200, test::tokens_json("acc-2", "ref-2"));
  stalled.delay = 30s;
  backend.route("POST", "/auth/refresh", stalled);
  // Calls the scan directly to pass a 300 ms limit, far below the 30 s the refresh takes, so the
  // scan gives up while the refresh is pending. It still reports its six platforms.
  auto report = app.run(plugin_scan(api, auth, 300ms));
  EXPECT_EQ(report.as_array().size(), 6u);
  // Makes sure a refresh really was under way; without it the rest would pass with no lock ever
  // taken.
  ASSERT_TRUE(backend.wait_for_request("POST", "/auth/refresh"));

  backend.route("POST", "/auth/refresh", FakeResponse::json(200, test::tokens_json("acc-3", "ref-3")));
  auto started = std::chrono::steady_clock::now();
  // acc-3 can come only from a second refresh, since the stalled one carries acc-2. Waiting for
  // the abandoned refresh to end would take far longer than the 5 s allowed.
  EXPECT_EQ(token_or_error(), "acc-3");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace vq::plugins
