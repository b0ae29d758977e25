/*
 * Runs the commands with which the page stages, writes, compresses and cleans up a bundle file,
 * and the one that reads a picture as a data URL. A staged file goes from a path that does not
 * exist yet, through writes to that path, to one or more .json.gz files that replace the raw one.
 * The commands that take a staging path hold it to a strict name directly inside the staging root.
 * When a compression fails, the tests expect the raw file to stay and new chunks to be gone. Calls
 * go through the command table, so answers and error texts are those a caller of the commands
 * receives.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "platform/no_follow_file.hpp"
#include "studio/setup.hpp"
#include "support/app_fixture.hpp"
#include "support/bundle_gen.hpp"
#include "support/error_text.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_env.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/transfer_staging.hpp"
#include "transfer/ui_staging.hpp"
#include "util/crypto.hpp"
#include "util/gzip.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;
using transfer::validate_studio_staging_name;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kNotStaging = "bundle file name is not a Studio staging name";

std::string staging_name(std::string_view uuid = kUuid, std::string_view suffix = ".json") {
  return "software-xfer-" + std::string(uuid) + std::string(suffix);
}

// env comes before app and root because root is worked out from the environment it sets up. The
// constructor makes the root, so a test that wants it missing has to remove it.
class UiStaging : public ::testing::Test {
 protected:
  test::TempEnv env;
  test::AppFixture app;
  stdfs::path root = transfer::workshare_staging_root();

  UiStaging() { transfer::create_staging_root(root); }

  json::value ok(std::string_view name, json::object args = {}) { return app.ok(command_table(), name, args); }
  std::string fails(std::string_view name, json::object args = {}) {
    return app.fails(command_table(), name, args);
  }
  // Gives the accepted path, or "ERR:" and the error text, so one table can hold both outcomes.
  std::string validate(const stdfs::path& p, bool must_exist) {
    return test::value_or_error([&] { return validate_studio_staging_name(root, p, must_exist).string(); });
  }
  // Goes by the suffix alone, so a directory with such a name is counted too.
  std::vector<std::string> gz_files() const {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(root))
      if (e.path().string().ends_with(".json.gz")) out.push_back(e.path().string());
    return out;
  }
};

TEST_F(UiStaging, NamesTable) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const auto canonical_root = stdfs::canonical(root);
  stdfs::create_directories(root / "sub");
  stdfs::create_directories(env.root() / "elsewhere");
  test::write_text(env.root() / "outside.json", "{}");
  // The link has a well-formed name and sits in the right directory; its type is all that can get
  // it refused.
  stdfs::create_symlink(env.root() / "outside.json", root / staging_name("11111111-2222-3333-4444-555555555555"));
  const std::string uuid35 = std::string(kUuid).substr(0, 35);
  // The numbers beside some rows are the lengths of the names, one off from the valid 55 and 58 on
  // either side. Two rows have the right length and fail on form: one has its four dashes at the
  // end, the other ends in g, which is no hex digit. Hex digits may be upper case, but the prefix
  // and the suffix may not.
  struct Case {
    stdfs::path path;
    std::string want;  // "OK" (the canonical path) or "ERR:" and the text
  } cases[] = {
      {root / staging_name(upper), "OK"},
      {root / staging_name(kUuid, ".json.gz"), "OK"},
      {root / ("SOFTWARE-XFER-" + std::string(kUuid) + ".json"), std::string("ERR:") + kNotStaging},
      {root / staging_name(kUuid, ".JSON"), std::string("ERR:") + kNotStaging},
      {root / staging_name(kUuid, ".json.GZ"), std::string("ERR:") + kNotStaging},
      {root / staging_name(uuid35), std::string("ERR:") + kNotStaging},                      // 54
      {root / staging_name(std::string(kUuid) + "0"), std::string("ERR:") + kNotStaging},    // 56
      {root / staging_name(uuid35, ".json.gz"), std::string("ERR:") + kNotStaging},          // 57
      {root / staging_name(std::string(kUuid) + "0", ".json.gz"), std::string("ERR:") + kNotStaging},  // 59
      {root / staging_name("0f8fad5bd9cb469fa16570867728950e----"), std::string("ERR:") + kNotStaging},
      {root / staging_name("0f8fad5b-d9cb-469f-a165-70867728950g"), std::string("ERR:") + kNotStaging},
      {root / "sub" / staging_name(), "ERR:bundle path escaped staging directory"},
      {env.root() / "elsewhere" / staging_name(), "ERR:bundle path escaped staging directory"},
      {root / staging_name("11111111-2222-3333-4444-555555555555"), "ERR:bundle path must be a regular file"},
      {root / "software-xfer-\xff.json", "ERR:bundle file name is invalid"},
      {root / "", "ERR:bundle file name is invalid"},
  };
  for (const auto& c : cases) {
    // Without must_exist an absent file passes, as a path about to be written needs. The link in
    // the table is refused all the same.
    auto got = validate(c.path, false);
    if (c.want == "OK")
      EXPECT_EQ(got, (canonical_root / c.path.filename()).string()) << c.path;
    else
      EXPECT_EQ(got, c.want) << c.path;
  }
  // With must exist, a missing file is refused.
  EXPECT_EQ(validate(root / staging_name(upper), true), "ERR:bundle file is unavailable: No such file or directory");
}

TEST_F(UiStaging, StageWriteRewriteAndCleanUp) {
  // Removes what the fixture made, so the command itself has to create the root with its private
  // mode.
  stdfs::remove_all(root);
  auto path = ok("cad_stage_bundle_path").as_string();
  const std::string p(path.data(), path.size());
  EXPECT_EQ(stdfs::path(p).parent_path(), root);
  EXPECT_EQ(stdfs::path(p).filename().string().size(), 55u);
  EXPECT_FALSE(stdfs::exists(p));  // a path only
  struct stat st{};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(ok("cad_write_bundle_file", {{"path", p}, {"contents", "{\"meshes\":[1,2,3]}"}}).is_null());
  // The second text has 2 bytes and the first 18. A write that did not truncate would leave the
  // old tail behind the new text.
  EXPECT_TRUE(ok("cad_write_bundle_file", {{"path", p}, {"contents", "{}"}}).is_null());
  EXPECT_EQ(test::read_text(p), "{}");

  EXPECT_TRUE(ok("cad_cleanup_bundle_path", {{"path", p}}).is_null());
  EXPECT_FALSE(stdfs::exists(p));
  // Cleaning up twice is an error and not a silent success.
  EXPECT_EQ(fails("cad_cleanup_bundle_path", {{"path", p}}), "bundle file is unavailable: No such file or directory");
  EXPECT_EQ(fails("cad_write_bundle_file", {{"path", (root / "x.json").string()}, {"contents", ""}}), kNotStaging);

  // The root is looked up again on each call, so losing the variables fails commands that worked a
  // moment ago. The second call shows the lookup comes before the check of p, which no longer
  // exists either.
  for (auto name : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) env.set(name, std::nullopt);
  EXPECT_EQ(fails("cad_stage_bundle_path"), "APPDATA not set");
  EXPECT_EQ(fails("cad_cleanup_bundle_path", {{"path", p}}), "APPDATA not set");
}

TEST_F(UiStaging, WriteNeverFollowsALinkAtTheName) {
  // The target lies outside the staging root, so following the link would change a file the
  // command has no business with.
  const auto outside = env.root() / "victim.txt";
  test::write_text(outside, "keep");
  const auto name = root / staging_name();
  stdfs::create_symlink(outside, name);
  EXPECT_EQ(fails("cad_write_bundle_file", {{"path", name.string()}, {"contents", "x"}}),
            "bundle path must be a regular file");
  // The open itself refuses a link put there after the check.
  EXPECT_THROW(platform::NoFollowWriter(name, 0600), Error);
  EXPECT_EQ(test::read_text(outside), "keep");
}

TEST_F(UiStaging, CompressBelowTheSplitSizeIsOneFile) {
  const auto raw = root / staging_name();
  // One byte below the threshold, the largest content that stays in one piece.
  std::string content(transfer::kSplitBeforeCompressBytes - 1, 'a');
  content.front() = '{';  // not JSON: below the split size nothing reads it
  test::write_text(raw, content);
  auto out = ok("cad_compress_bundle_file", {{"path", raw.string()}}).as_array();
  ASSERT_EQ(out.size(), 1u);
  const std::string gz_path(out[0].as_string().data(), out[0].as_string().size());
  EXPECT_EQ(stdfs::path(gz_path).parent_path(), root);
  EXPECT_EQ(stdfs::path(gz_path).filename().string().size(), 58u);
  // The cap leaves room for one byte more than expected, so an output that is too long cannot be
  // cut down to a match.
  EXPECT_EQ(gzip::gunzip_capped(test::read_text(gz_path), content.size() + 1), content);
  // The raw file is gone once its compressed form is in place.
  EXPECT_FALSE(stdfs::exists(raw));

  // The compressed file itself is not compressed again.
  EXPECT_EQ(fails("cad_compress_bundle_file", {{"path", gz_path}}),
            "bundle to compress must be a raw .json staging file");
  EXPECT_TRUE(stdfs::exists(gz_path));
}

TEST_F(UiStaging, CompressFromTheSplitSizeSplitsEveryRecordIntoChunks) {
  auto bundle = test::make_bundle(test::BundleShape::instance_heavy, transfer::kSplitBeforeCompressBytes);
  // Guards the resize below: a longer bundle would be cut there and stop being valid JSON.
  ASSERT_LE(bundle.size(), transfer::kSplitBeforeCompressBytes);
  // Spaces after the document are legal JSON, so they bring the size to exactly the threshold
  // without changing a record. The split therefore starts at this size and not one byte above it.
  bundle.resize(transfer::kSplitBeforeCompressBytes, ' ');
  // Each entry joins the array's key and the record's id as JSON, so id "m1" under meshes becomes
  // meshes"m1". A multiset ignores how records are spread over chunks but still notices one lost
  // or written twice.
  std::multiset<std::string> want;
  const auto parsed = json::parse(bundle);
  for (auto& [key, v] : parsed.as_object())
    if (v.is_array())
      for (auto& r : v.as_array())
        if (r.is_object() && r.as_object().contains("id")) want.insert(std::string(key) + json::write(r.at("id")));
  // Two empty sets would compare equal below and prove nothing.
  ASSERT_FALSE(want.empty());

  const auto raw = root / staging_name();
  test::write_text(raw, bundle);
  auto out = ok("cad_compress_bundle_file", {{"path", raw.string()}}).as_array();
  ASSERT_GE(out.size(), 2u);
  std::multiset<std::string> got;
  for (auto& p : out) {
    // The cap of 256 MiB bounds what one chunk may unpack to.
    auto chunk = gzip::gunzip_capped(test::read_text(std::string(p.as_string())), std::size_t(256) << 20);
    const auto doc = json::parse(chunk);
    for (auto& [key, v] : doc.as_object())
      if (v.is_array())
        for (auto& r : v.as_array())
          if (r.is_object() && r.as_object().contains("id")) got.insert(std::string(key) + json::write(r.at("id")));
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(stdfs::exists(raw));
  // Every compressed file in the root is accounted for by the answer, so no unreported chunk is
  // left there.
  EXPECT_EQ(gz_files().size(), out.size());
}

// A chunk that cannot be written (its name taken, as a full disk would stop
// it) fails the compression after others were written: those go again, the
// raw file stays for another try.
TEST_F(UiStaging, AFailedCompressionLeavesNoChunk) {
  auto bundle = test::make_bundle(test::BundleShape::instance_heavy, transfer::kSplitBeforeCompressBytes);
  bundle.resize(transfer::kSplitBeforeCompressBytes, ' ');
  const auto raw = root / staging_name();
  test::write_text(raw, bundle);
  // The names the chunks get, in order; the second is a folder already.
  const std::vector<std::string> ids = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222"};
  stdfs::create_directories(root / staging_name(ids[1], ".json.gz"));
  // The lambda is copied into the hook, so the counter is shared through a pointer to let the test
  // read it afterwards.
  auto next = std::make_shared<std::size_t>(0);
  // The first call gives ids[0]; the second and all later ones give ids[1], since the index is
  // held at the last entry. However often a name is asked for again, it stays the taken one.
  transfer::set_staging_uuid_source_for_tests([ids, next] { return ids[std::min((*next)++, ids.size() - 1)]; });
  const auto error = fails("cad_compress_bundle_file", {{"path", raw.string()}});
  // This fixture does not clear the hook on its own, so it is done here, before any expectation,
  // to keep it from reaching later tests.
  transfer::set_staging_uuid_source_for_tests(nullptr);
  EXPECT_EQ(error, "bundle path must be a regular file");
  // At least two names were asked for, so the failure did not come at the first chunk.
  EXPECT_GE(*next, 2u);
  EXPECT_FALSE(stdfs::exists(root / staging_name(ids[0], ".json.gz")));
  // The one match left is the folder made above, which the clean-up must not take for a chunk of
  // its own.
  EXPECT_TRUE(gz_files().size() == 1 && stdfs::is_directory(gz_files()[0]));
  EXPECT_TRUE(stdfs::exists(raw));
}

TEST_F(UiStaging, CompressRefusesTooLargeOrBrokenBundles) {
  // Sparse: the refusal comes before any byte is read.
  const auto raw = root / staging_name();
  { std::ofstream(raw.string()); }
  // Extending a file with truncate gives it the length without writing data: one byte above the
  // largest size allowed.
  ASSERT_EQ(::truncate(raw.c_str(), static_cast<off_t>(kMaxBundleBytes) + 1), 0);
  EXPECT_EQ(fails("cad_compress_bundle_file", {{"path", raw.string()}}), kBundleTooLarge);
  EXPECT_TRUE(stdfs::exists(raw));
  EXPECT_TRUE(gz_files().empty());

  // Large enough to be split, not a bundle: the split's text, the raw file kept.
  ASSERT_EQ(::truncate(raw.c_str(), static_cast<off_t>(transfer::kSplitBeforeCompressBytes)), 0);
  auto err = fails("cad_compress_bundle_file", {{"path", raw.string()}});
  // The file now reads as zero bytes, which is not JSON. The exact text belongs to the splitter,
  // so it is enough that there is one.
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(stdfs::exists(raw));
  EXPECT_TRUE(gz_files().empty());
}

// The pictures lie outside the staging root, since this command reads files the user picks and is
// not bound to staging names. dir can use env because the base class is built first.
class ImageFile : public UiStaging {
 protected:
  stdfs::path dir = env.root() / "pictures";
  ImageFile() { stdfs::create_directories(dir); }
  std::string read(const stdfs::path& p) {
    auto r = app.invoke(command_table(), "workshare_read_image_file", {{"path", p.string()}});
    if (!r.ok) return "ERR:" + r.error;
    return std::string(r.value.as_string());
  }
};

TEST_F(ImageFile, TypesAndSizes) {
  const std::string small = test::png_bytes(test::Raster::gradient(3, 2));
  // A small picture made `size` bytes long by what follows its end.
  auto padded = [&small](std::size_t size) { return small + std::string(size - small.size(), 'q'); };
  // A picture must pass by name and by content: text.png has a good extension and fails on its
  // bytes. The size limit is inclusive, as full.png and over.png show. The blank images are
  // refused for their dimensions: 20000 x 20000 is 400 million pixels and 16383 x 16383 about 268
  // million.
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // the file's content; none: not written
    std::string want;  // a data URL prefix, or "ERR:" and the text
  } cases[] = {
      {"photo.JPG", test::jpeg_bytes(test::Raster::gradient(4, 4)), "data:image/jpeg;base64,"},
      {"photo.Jpeg", test::jpeg_bytes(test::Raster::gradient(4, 4)), "data:image/jpeg;base64,"},
      {"a.b.png", small, "data:image/png;base64,"},
      {"x.webp", test::webp_bytes(test::Raster::gradient(4, 4), true), "data:image/webp;base64,"},
      {"full.png", padded(transfer::kMaxImageFileBytes), "data:image/png;base64,"},
      {"over.png", padded(transfer::kMaxImageFileBytes + 1), "ERR:image too large"},
      // The page would decode it: past the pixel bound, or of no size, it stays here.
      {"bomb.png", test::blank_png_bytes(20000, 20000), "ERR:image too large"},
      {"bomb.webp", test::blank_lossless_webp_bytes(16383, 16383), "ERR:image too large"},
      {"text.png", std::string("png!"), "ERR:unsupported image type"},
      // Refused by the name: none of these exists.
      {"x.gif", std::nullopt, "ERR:unsupported image type"},
      {"png", std::nullopt, "ERR:unsupported image type"},
      {".png", std::nullopt, "ERR:unsupported image type"},
      {"x.", std::nullopt, "ERR:unsupported image type"},
      {"missing.png", std::nullopt, "ERR:No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto p = dir / c.name;
    const std::string bytes = c.bytes.value_or("");
    // Rows without bytes leave the file absent. An unsupported type reported for them comes from
    // the name, before any attempt to open the file.
    if (c.bytes) test::write_text(p, bytes);
    auto got = read(p);
    if (c.want.starts_with("ERR:")) {
      EXPECT_EQ(got, c.want) << c.name;
      continue;
    }
    // Stops here on a mismatch, because the substr below would throw on an answer shorter than the
    // prefix. The message shows 60 characters, as a full data URL can be very long.
    ASSERT_TRUE(got.starts_with(c.want)) << c.name << ": " << got.substr(0, 60);
    // Decodes the whole answer, so the padding after the end of the picture must come back too:
    // the file is passed on unchanged and not encoded anew.
    EXPECT_EQ(base64::decode(std::string_view(got).substr(c.want.size())), bytes) << c.name;
  }
}

TEST_F(ImageFile, OnlyRegularFilesAndNeverAWait) {
  // A link to a device that never ends: a reader that trusted the name would go on without limit.
  stdfs::create_symlink("/dev/zero", dir / "zero.png");
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  stdfs::create_directories(dir / "folder.png");
  const std::string png = test::png_bytes(test::Raster::gradient(2, 2));
  test::write_text(dir / "real.png", png);
  stdfs::create_symlink(dir / "real.png", dir / "link.png");
  EXPECT_EQ(read(dir / "zero.png"), "ERR:not a file");
  EXPECT_EQ(read(dir / "pipe.png"), "ERR:not a file");
  EXPECT_EQ(read(dir / "folder.png"), "ERR:not a file");
  // A link to a picture is followed.
  EXPECT_EQ(read(dir / "link.png"), "data:image/png;base64," + base64::encode(png));
}

}  // namespace
}  // namespace vq
