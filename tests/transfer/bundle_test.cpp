/*
 * Checks how a plug-in's export reply becomes bundle text, and which replies a native transfer
 * accepts. The first half parses replies from JSON literals and passes them to
 * read_cad_export_bundle, which takes the bundle from the reply itself or from a staged file;
 * resolve_staged_bundle_path is also tested directly against files, a directory and a symlink. The
 * second half feeds platform pairs and plug-in replies to the native transfer functions. Failures
 * are compared as text through error_text_of, where an empty string stands for no failure, so the
 * message wording is part of what is tested.
 */
#include <gtest/gtest.h>

#include "transfer/bundle.hpp"
#include "transfer/staging.hpp"
#include "transfer/native_transfer.hpp"
#include "support/error_text.hpp"
#include "support/temp_env.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/gzip.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;

using test::error_text_of;

bool starts(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Member order matters: dir is built from env, and requested from dir and id. SetUp creates the
// directory but not the requested file, so a test decides when that file appears.
class ExportBundle : public ::testing::Test {
 protected:
  test::TempEnv env;
  stdfs::path dir = env.root() / "ws";
  std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  stdfs::path requested = dir / (id + ".bundle.json");
  void SetUp() override { stdfs::create_directories(dir); }
};

TEST_F(ExportBundle, SourcesInOrder) {
  // The inline object wins over bundleFilePath, so the path outside the staging directory is
  // neither read nor reported. Key order b, a survives into the returned text.
  auto reply = json::parse(R"({"success":true,"result":{"bundle":{"b":1,"a":2},"bundleFilePath":"/etc/passwd"}})");
  EXPECT_EQ(read_cad_export_bundle(reply, requested), R"({"b":1,"a":2})");

  // With a string in "bundle", the text comes from compressedBundle, which is base64 around gzip.
  reply = json::parse(R"({"result":{"bundle":"text","compressedBundle":")" + base64::encode(gzip::compress(R"({"z":0})")) +
                      R"("}})");
  EXPECT_EQ(read_cad_export_bundle(reply, requested), R"({"z":0})");

  // Here the result has no bundle member and is itself returned as the bundle.
  reply = json::parse(R"({"result":{"schemaVersion":1,"meshes":[]}})");
  EXPECT_EQ(read_cad_export_bundle(reply, requested), R"({"schemaVersion":1,"meshes":[]})");

  // Without a result the requested file is read. Its content is returned as it stands: FROM-FILE
  // is not JSON and still passes.
  test::write_text(requested, "FROM-FILE");
  EXPECT_EQ(read_cad_export_bundle(json::parse(R"({"success":true})"), requested), "FROM-FILE");
  stdfs::remove(requested);
  EXPECT_TRUE(starts(error_text_of([&] { read_cad_export_bundle(json::parse(R"({"success":true})"), requested); }),
                     "번들 파일을 찾을 수 없습니다: "));
}

TEST_F(ExportBundle, CompressedBundleErrors) {
  // The two inputs fail at different stages: "###" is not base64, while the second decodes
  // properly to "plain", which is not gzip data.
  auto bad64 = json::parse(R"({"result":{"compressedBundle":"###"}})");
  EXPECT_TRUE(starts(error_text_of([&] { read_cad_export_bundle(bad64, requested); }), "번들 디코드 실패: "));
  auto notgz = json::parse(R"({"result":{"compressedBundle":")" + base64::encode("plain") + R"("}})");
  EXPECT_TRUE(starts(error_text_of([&] { read_cad_export_bundle(notgz, requested); }), "번들 압축 해제 실패: "));
}

TEST_F(ExportBundle, ReturnedFilePathMustBeTheRequestedOne) {
  auto reply_for = [](const stdfs::path& p) {
    return json::value(json::object{{"success", true}, {"result", json::object{{"bundleFilePath", p.string()}}}});
  };
  // The named path is the right one but no file exists yet. The error differs from the one for a
  // reply that names no path.
  EXPECT_TRUE(starts(error_text_of([&] { read_cad_export_bundle(reply_for(requested), requested); }),
                     "bundle file is unavailable: "));
  test::write_text(requested, "OK");
  EXPECT_EQ(read_cad_export_bundle(reply_for(requested), requested), "OK");

  // Both files exist, so these refusals come from where the path points and not from a missing
  // file. Leaving the directory and naming a sibling inside it give different errors.
  auto other_dir = env.root() / "other";
  test::write_text(other_dir / "x.bundle.json", "X");
  EXPECT_EQ(error_text_of([&] { read_cad_export_bundle(reply_for(other_dir / "x.bundle.json"), requested); }),
            "bundle path escaped staging directory");
  test::write_text(dir / "sibling.json", "S");
  EXPECT_EQ(error_text_of([&] { read_cad_export_bundle(reply_for(dir / "sibling.json"), requested); }),
            "plugin returned an unexpected bundle file path");

  // The requested name is checked too, even though the reply names a valid path. The rows lack the
  // .bundle part, put an x before the id, and end the id in g, which is not a hex digit.
  struct Case {
    stdfs::path requested;
    std::string error;
  } cases[] = {
      {dir / (id + ".json"), "requested bundle must use the .bundle.json extension"},
      {dir / ("x" + id + ".bundle.json"), "requested bundle file name is invalid"},
      {dir / ("0f8fad5b-d9cb-469f-a165-70867728950g.bundle.json"), "requested bundle file name is invalid"},
  };
  for (auto& c : cases) EXPECT_EQ(error_text_of([&] { read_cad_export_bundle(reply_for(requested), c.requested); }), c.error);
}

TEST_F(ExportBundle, StagedPathRules) {
  test::write_text(dir / "a.bundle.json", "A");
  EXPECT_EQ(resolve_staged_bundle_path(dir, dir / "a.bundle.json", true), stdfs::canonical(dir / "a.bundle.json"));
  // With false as the last argument a missing file is accepted, and the result is the canonical
  // directory joined with the file name.
  EXPECT_EQ(resolve_staged_bundle_path(dir, dir / "missing.json", false), stdfs::canonical(dir) / "missing.json");
  EXPECT_TRUE(starts(error_text_of([&] { resolve_staged_bundle_path(dir, dir / "missing.json", true); }),
                     "bundle file is unavailable: "));
  stdfs::create_directories(dir / "sub");
  test::write_text(dir / "sub" / "b.json", "B");
  EXPECT_EQ(error_text_of([&] { resolve_staged_bundle_path(dir, dir / "sub" / "b.json", true); }),
            "bundle path escaped staging directory");
  // sub/../.. climbs to the parent of dir, so x would land outside it.
  EXPECT_EQ(error_text_of([&] { resolve_staged_bundle_path(dir, dir / "sub" / ".." / ".." / "x", false); }),
            "bundle path escaped staging directory");
  // The link is refused although its target is a regular file in the same directory.
  stdfs::create_symlink(dir / "a.bundle.json", dir / "link.json");
  EXPECT_EQ(error_text_of([&] { resolve_staged_bundle_path(dir, dir / "link.json", true); }),
            "bundle path must be a regular file");
  EXPECT_EQ(error_text_of([&] { resolve_staged_bundle_path(dir, dir / "sub", true); }), "bundle path must be a regular file");
  EXPECT_TRUE(starts(error_text_of([&] { resolve_staged_bundle_path(env.root() / "nope", dir / "a.bundle.json", true); }),
                     "bundle staging directory is unavailable: "));
}

TEST(NativeTransfer, SidecarPlatformChoice) {
  // An empty optional means no platform is chosen, which differs from the empty string that the
  // empty pair returns. An autocad source is chosen for a rhino target but not for a zwcad one.
  struct Case {
    std::string source, target;
    std::optional<std::string> out;
  } cases[] = {{"autocad", "autocad", "autocad"}, {"autocad", "rhino", "autocad"}, {"autocad", "zwcad", std::nullopt},
               {"revit", "revit", "revit"},       {"rhino", "autocad", std::nullopt}, {"", "", ""}};
  for (auto& c : cases) EXPECT_EQ(select_sidecar_platform(c.source, c.target), c.out) << c.source << "->" << c.target;
}

TEST(NativeTransfer, IntegrityProbe) {
  const std::string refused =
      "CAD 플러그인이 안전한 네이티브 전송을 지원하지 않습니다 — 최신 플러그인을 설치하고 CAD를 다시 시작해 주세요";
  // The version may sit in the result or at the top level. Integers 2 and 3 pass; 1, the
  // non-integer 2.0 and a missing value are refused. The last two pairs pass with an empty probe,
  // so no version is demanded of them.
  struct Case {
    std::string source, target, probe, error;
  } cases[] = {
      {"autocad", "autocad", R"({"result":{"nativeTransferIntegrityVersion":2}})", ""},
      {"zwcad", "zwcad", R"({"nativeTransferIntegrityVersion":3})", ""},
      {"autocad", "autocad", R"({"result":{"nativeTransferIntegrityVersion":1}})", refused},
      {"autocad", "autocad", R"({"result":{"nativeTransferIntegrityVersion":2.0}})", refused},
      {"autocad", "autocad", R"({"result":{}})", refused},
      {"autocad", "autocad", R"({"result":"v2"})", refused},
      {"autocad", "rhino", R"({})", ""},
      {"revit", "revit", R"({})", ""},
  };
  for (auto& c : cases) {
    auto got = error_text_of([&] { require_native_transfer_integrity(c.source, c.target, json::parse(c.probe)); });
    EXPECT_EQ(got, c.error) << c.probe;
  }
}

TEST(NativeTransfer, ImportCount) {
  const std::string unverified =
      "CAD 플러그인이 네이티브 객체 수를 검증하지 않았습니다 — 최신 플러그인을 설치하고 CAD를 다시 시작해 주세요";
  // Matching counts are not enough: countVerified must be true and both counts non-negative
  // integers, so 1.0 and the equal pair -1, -1 are unverified. Verified but unequal counts, 12 and
  // 11, give the other error.
  struct Case {
    std::string reply, error;
  } cases[] = {
      {R"({"result":{"countVerified":true,"expectedCount":12,"importedCount":12}})", ""},
      {R"({"countVerified":true,"expectedCount":3,"importedCount":3})", ""},
      {R"({"result":{"countVerified":true,"expectedCount":12,"importedCount":11}})",
       "네이티브 객체 전송이 불완전합니다: expected=12, imported=11"},
      {R"({"result":{"expectedCount":12,"importedCount":12}})", unverified},
      {R"({"result":{"countVerified":false,"expectedCount":1,"importedCount":1}})", unverified},
      {R"({"result":{"countVerified":true,"expectedCount":1.0,"importedCount":1}})", unverified},
      {R"({"result":{"countVerified":true,"expectedCount":-1,"importedCount":-1}})", unverified},
  };
  for (auto& c : cases) {
    auto got = error_text_of([&] { verify_native_import_count("gstarcad", "gstarcad", json::parse(c.reply)); });
    EXPECT_EQ(got, c.error) << c.reply;
  }
  EXPECT_EQ(error_text_of([] { verify_native_import_count("autocad", "rhino", json::parse("{}")); }), "");
}

}  // namespace
}  // namespace vq
