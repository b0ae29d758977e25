/*
 * Follows a plug-in package from the remote manifest to an unpacked staging folder. The first
 * tests read manifest records and pick a package from a list without any network. The fixture
 * tests then publish a manifest and an artifact on a fake back end and run the whole fetch:
 * sign-in, manifest, match, download, checksum and unpacking. Each failing step has its own error
 * text, and a failed fetch must leave no staging folder behind.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "auth/auth_fixture.hpp"
#include "plugins/install/package.hpp"
#include "support/error_text.hpp"
#include "support/temp_env.hpp"
#include "support/zip_builder.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vq::plugins {
namespace {

namespace fs = std::filesystem;
using test::FakeResponse;

std::string upper(std::string s) {
  // The cast keeps toupper defined for bytes above 127, which may be negative as plain char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The reader takes the parsed value together with its source text, so both have to come from the
// same string.
RemotePluginManifest read(std::string_view text) { return read_plugin_manifest({json::parse(text), std::string(text)}); }

std::string read_error(std::string_view text) {
  return test::error_text_of([&] { read(text); });
}

TEST(PluginManifestRecords, ReadsTheFieldsAndIgnoresOthers) {
  // "notes" appears twice on purpose: a repeated key the reader does not know is ignored, while a
  // repeat of a known key is an error in the next test.
  auto m = read(R"({"items":[{"pluginId":"autocad","pluginVersion":"1.4.1","artifactId":"art","checksumSha256":"ab",
    "supportedCadTargets":[{"host":"autocad","versions":["2024","2025"],"extra":1}],"notes":"x","notes":"y"}],
    "generatedAt":"now"})");
  ASSERT_EQ(m.items.size(), 1u);
  auto& p = m.items[0];
  EXPECT_EQ(p.plugin_id, "autocad");
  EXPECT_EQ(p.plugin_version, "1.4.1");
  EXPECT_EQ(p.artifact_id, "art");
  EXPECT_EQ(p.checksum_sha256, "ab");
  ASSERT_EQ(p.supported_cad_targets.size(), 1u);
  EXPECT_EQ(p.supported_cad_targets[0].host, "autocad");
  EXPECT_EQ(p.supported_cad_targets[0].versions, (std::vector<std::string>{"2024", "2025"}));
}

TEST(PluginManifestRecords, RefusesMissingMistypedAndRepeatedKeys) {
  // Holds four of the five required fields without braces, so that a row can append the fifth, a
  // faulty one or a repeat.
  const std::string package = R"("pluginId":"rhino","pluginVersion":"1","artifactId":"a","checksumSha256":"c")";
  // The text in front of the message locates the record, down to the target and the version index.
  // In the last row the mistyped pluginId is reported although other fields are missing too, so a
  // type error wins over a later missing field.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", "missing field `items`"},
      {R"([])", "invalid type: sequence, expected struct RemotePluginManifest"},
      {R"({"items":"x"})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"items":[1]})", "items[0]: invalid type: integer `1`, expected struct RemotePluginPackage"},
      {"{\"items\":[{" + package + "}]}", "items[0]: missing field `supportedCadTargets`"},
      {"{\"items\":[{" + package + R"(,"supportedCadTargets":[null]}]})",
       "items[0].supportedCadTargets[0]: invalid type: null, expected struct RemotePluginCadTarget"},
      {"{\"items\":[{" + package + R"(,"supportedCadTargets":[{"host":"rhino","versions":[8]}]}]})",
       "items[0].supportedCadTargets[0]: versions[0]: invalid type: integer `8`, expected a string"},
      {"{\"items\":[{" + package + R"(,"pluginId":"revit","supportedCadTargets":[]}]})",
       "items[0]: duplicate field `pluginId`"},
      {"{\"items\":[{" + package + R"(,"supportedCadTargets":[{"host":"a","host":"b","versions":[]}]}]})",
       "items[0].supportedCadTargets[0]: duplicate field `host`"},
      {R"({"items":[],"items":[]})", "duplicate field `items`"},
      {R"({"items":[{"pluginId":1}]})", "items[0]: invalid type: integer `1`, expected a string"},
  };
  for (auto& [text, error] : cases) EXPECT_EQ(read_error(text), error) << text;
}

// The tag travels in plugin_version, which lets a test tell which of several matching packages was
// chosen.
RemotePluginPackage package(std::string id, std::string host, std::vector<std::string> versions, std::string tag = "") {
  RemotePluginPackage p;
  p.plugin_id = std::move(id);
  p.plugin_version = std::move(tag);
  p.supported_cad_targets.push_back({std::move(host), std::move(versions)});
  return p;
}

TEST(MatchPluginPackage, ExactTextsAndTheFirstServingPackage) {
  // The first two entries are near misses for autocad 2024: one has the wrong plugin id, the other
  // a host that differs only in case. A match on either would show up by its tag.
  const std::vector<RemotePluginPackage> items = {
      package("revit", "autocad", {"2024"}, "wrong id"),
      package("autocad", "AutoCAD", {"2024"}, "host in capitals"),
      package("autocad", "autocad", {"2025"}, "first 2025"),
      package("autocad", "autocad", {"2024", "2025"}, "second"),
  };
  struct Case {
    std::vector<std::string> versions;
    const char* tag;  // nullptr: nothing
  };
  // The order of the packages decides, not the order of the asked versions. For 2024 and 2025 the
  // third package is reached first and serves 2025, so it wins although 2024 was asked first.
  // "2025.0" and "2025 " find nothing because versions are compared as plain text, and an empty
  // list matches no package.
  const Case cases[] = {
      {{"2025"}, "first 2025"}, {{"2024"}, "second"},  {{"2024", "2025"}, "first 2025"},
      {{"2025.0"}, nullptr},    {{"2025 "}, nullptr}, {{}, nullptr},
  };
  for (auto& c : cases) {
    auto m = match_plugin_package(items, "autocad", c.versions);
    if (c.tag) {
      ASSERT_TRUE(m) << c.tag;
      EXPECT_EQ(m->plugin_version, c.tag);
    } else {
      EXPECT_FALSE(m);
    }
  }
  // An empty package list is an ordinary "nothing found", not an error.
  EXPECT_FALSE(match_plugin_package({}, "autocad", {"2024"}));
  EXPECT_FALSE(match_plugin_package(items, "rhino", {"2024"}));
}

struct PackageFetchTest : test::AuthFixture {
  test::TempEnv env;
  std::string zip = test::build_zip({test::ZipEntry::file("Velqor.AutoCAD.bundle/PackageContents.xml", "<xml/>")});

  // The parent that staging folders are created in. The failure test counts its entries and the
  // link test replaces it.
  fs::path temp_dir() const { return env.local_appdata() / "@velqor" / "tmp"; }

  // The id and checksum are written as JSON strings and may hold any text, but versions is pasted
  // in as it stands and must already be a JSON array. The default id has a space and a slash so
  // that the request path shows how they are encoded.
  void publish(std::string checksum, std::string artifact_id = "a b/c", std::string versions = R"(["2024"])") {
    auto manifest = R"({"items":[{"pluginId":"autocad","pluginVersion":"1.4.1","artifactId":)" +
                    json::write(json::value(artifact_id)) + R"(,"checksumSha256":)" + json::write(json::value(checksum)) +
                    R"(,"supportedCadTargets":[{"host":"autocad","versions":)" + versions + "}]}]}";
    backend.route("GET", "/plugins/manifest", FakeResponse::text(200, manifest, "application/json"));
  }
  // The wildcard answers for any artifact id, so a test that changes the id need not change the
  // route.
  void serve(std::string bytes) { backend.route("GET", "/plugins/artifacts/*", FakeResponse::text(200, std::move(bytes), "application/zip")); }

  // Turns an Error into its text, so that index 0 means a fetched package and index 1 a failure.
  // Other exception types are not caught here and fail the test themselves.
  std::variant<FetchedPluginPackage, std::string> fetch(std::vector<std::string> versions = {"2024"}) {
    try {
      return app.run(fetch_plugin_package(api, auth, "autocad", std::move(versions)));
    } catch (const Error& e) {
      return std::string(e.what());
    }
  }
  std::string error_of(std::vector<std::string> versions = {"2024"}) {
    auto r = fetch(std::move(versions));
    // An unexpected success yields this marker, which then differs from the expected error text in
    // the comparison.
    return r.index() == 1 ? std::get<1>(r) : "(fetched)";
  }
};

TEST_F(PackageFetchTest, DownloadsChecksAndUnpacksTheServingPackage) {
  sign_in();
  // The checksum is published in capitals with blanks around it and must still match, so the
  // comparison trims it and ignores case.
  publish(" \t" + upper(crypto::sha256_hex(zip)) + "\n");
  serve(zip);
  // The manifest serves 2024 alone; one version in common is enough for a match.
  auto r = fetch({"2023", "2024"});
  // The streamed get<1> is evaluated only when the assertion fails, which is when the variant
  // holds the text.
  ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
  auto& fetched = std::get<0>(r);
  EXPECT_EQ(fetched.package.plugin_version, "1.4.1");
  // The staging path comes back with links resolved, hence canonical on the expected side. That
  // call needs an existing folder, so it has to follow the fetch.
  EXPECT_EQ(fetched.staging.parent_path(), fs::canonical(temp_dir()));
  auto name = fetched.staging.filename().string();
  EXPECT_TRUE(name.starts_with("velqor-studio-plugin-autocad-")) << name;
  EXPECT_EQ(name.size(), std::string("velqor-studio-plugin-autocad-").size() + 36);
  EXPECT_EQ(test::read_text(fetched.staging / "Velqor.AutoCAD.bundle" / "PackageContents.xml"), "<xml/>");
  // The temporary folder must be open to its owner alone: the permission bits have to equal 0700
  // exactly.
  EXPECT_EQ(fs::status(temp_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

  auto manifest = backend.requests("GET", "/plugins/manifest");
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0].query, "os=windows&desktopVersion=0.1.39");
  EXPECT_EQ(manifest[0].header("authorization"), "Bearer acc-1");
  auto artifact = backend.requests("GET", "/plugins/artifacts/*");
  ASSERT_EQ(artifact.size(), 1u);
  // The space becomes "+" and the slash "%2F", so "a b/c" stays a single path segment.
  EXPECT_EQ(artifact[0].target, "/plugins/artifacts/a+b%2Fc");
  EXPECT_EQ(artifact[0].header("authorization"), "Bearer acc-1");
}

TEST_F(PackageFetchTest, FailuresNameTheirStep) {
  sign_in();
  // The true digest of the fixture's zip; rows derive their right and wrong checksums from it.
  const auto digest = crypto::sha256_hex(zip);
  struct Case {
    std::string label;
    std::function<void()> setup;
    std::string error;
    bool prefix_only = false;
  };
  // Rows that are to fail in the unpacking publish the digest of their own broken bytes, since
  // otherwise the checksum step would stop them first. The 63-digit row drops the first digit,
  // which shows that a shortened checksum is not accepted as a partial match.
  const Case cases[] = {
      {"63 digits", [&] { publish(digest.substr(1)); serve(zip); },
       "autocad 1.4.1 플러그인 패키지 체크섬 불일치: expected " + digest.substr(1) + ", actual " + digest},
      {"blank checksum", [&] { publish(" \n "); serve(zip); }, "autocad 1.4.1 플러그인 패키지 체크섬이 비어 있습니다"},
      {"not a zip", [&] { publish(crypto::sha256_hex("not a zip")); serve("not a zip"); },
       "플러그인 패키지 zip 파싱 실패: Not a zip archive"},
      {"unsafe entry after files", [&] {
         // The bad entry comes last, behind two good ones, one of them 300000 bytes, so the
         // cleanup is tested on an archive that is mostly sound.
         auto bytes = test::build_zip({test::ZipEntry::file("Velqor.AutoCAD.bundle/PackageContents.xml", "<xml/>"),
                                       test::ZipEntry::file("Velqor.AutoCAD.bundle/big.dll", std::string(300000, 'd')),
                                       test::ZipEntry::file("../evil.dll", "x")});
         publish(crypto::sha256_hex(bytes));
         serve(bytes);
       },
       "안전하지 않은 zip 경로입니다: ../evil.dll"},
      {"entry past its declared size", [&] {
         auto bytes = test::build_zip({test::ZipEntry::file("Velqor.AutoCAD.bundle/PackageContents.xml", "<xml/>"),
                                       [] {
                                         // Holds 1 MiB of data but declares 100 bytes. The limit
                                         // has to act on what inflating really yields, not on the
                                         // header.
                                         auto e = test::ZipEntry::file("bomb.bin", std::string(1 << 20, 'a'));
                                         e.declared_size = 100;
                                         return e;
                                       }()});
         publish(crypto::sha256_hex(bytes));
         serve(bytes);
       },
       "zip 압축 해제 한도를 넘었습니다: bomb.bin"},
      {"no serving package", [&] { publish(digest, "a", R"(["2025"])"); }, "autocad용 원격 플러그인 패키지가 없습니다 (CAD 버전: 2024)"},
      {"manifest status", [&] { backend.route("GET", "/plugins/manifest", FakeResponse::text(503, "busy")); },
       "플러그인 매니페스트 조회 실패 (HTTP 503)"},
      {"manifest json", [&] { backend.route("GET", "/plugins/manifest", FakeResponse::text(200, "{oops")); },
       "응답 파싱 실패: ", true},
      {"manifest record", [&] { backend.route("GET", "/plugins/manifest", FakeResponse::json(200, json::object{})); },
       "플러그인 매니페스트 파싱 실패: missing field `items`"},
      {"artifact status", [&] { publish(digest); backend.route("GET", "/plugins/artifacts/*", FakeResponse::text(404, "gone")); },
       "플러그인 패키지 다운로드 실패 (HTTP 404)"},
      {"artifact body cut", [&] {
         publish(digest);
         // The status is 200, so the status check passes and the error has to come from reading
         // the body.
         auto cut = FakeResponse::text(200, zip);
         cut.abort_after = 10;
         backend.route("GET", "/plugins/artifacts/*", cut);
       },
       "플러그인 패키지 읽기 실패: ", true},
  };
  const auto staged = [&] {
    // Counts the entries directly below the temporary folder, or 0 while that folder does not
    // exist yet.
    return fs::exists(temp_dir()) ? std::distance(fs::directory_iterator(temp_dir()), fs::directory_iterator()) : 0;
  };
  for (auto& c : cases) {
    // Some rows set no artifact route, so one left by an earlier row must not answer for them. The
    // manifest route is set by each row's own setup.
    backend.remove_route("GET", "/plugins/artifacts/*");
    c.setup();
    const auto before = staged();
    auto error = error_of();
    // Two rows end in details from the parser or the connection, so only the fixed start of their
    // text is compared.
    if (c.prefix_only) EXPECT_TRUE(error.starts_with(c.error)) << c.label << ": " << error;
    else EXPECT_EQ(error, c.error) << c.label;
    // No failure leaves a staging folder behind, the unpacking's included.
    EXPECT_EQ(staged() - before, 0) << c.label;
  }
}

TEST_F(PackageFetchTest, SignedOutSendsNothing) {
  // A manifest is ready to be served, so the empty request list shows that the missing sign-in
  // stops the fetch before the first request.
  publish("x");
  EXPECT_EQ(error_of(), "로그인이 필요합니다");
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(PackageFetchTest, ALinkedTemporaryFolderRefusesEveryPackage) {
  sign_in();
  publish(crypto::sha256_hex(zip));
  serve(zip);
  auto elsewhere = env.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // The parent is a real folder and only the last part, tmp, is a link. The error has to name that
  // link, and its target has to stay empty.
  fs::create_directories(env.local_appdata() / "@velqor");
  fs::create_directory_symlink(elsewhere, temp_dir());
  EXPECT_EQ(error_of(), "심볼릭 링크/정션 대상에는 설치할 수 없습니다: " + temp_dir().string());
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace vq::plugins
