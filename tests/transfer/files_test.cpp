/*
 * Checks the helpers that name, save and decode transferred files: cleaning file names, the filter
 * of the save dialog, turning bundle bytes into text under a size cap, sidecar names per platform,
 * and saving through a dialog. Most tests are tables of input and expected output. Only the last
 * needs an application, with a fake dialog whose answer decides between cancelling, writing and
 * failing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "transfer/bundle_text.hpp"
#include "transfer/saved_file.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_save_dialog.hpp"
#include "support/gzip.hpp"
#include "support/temp_env.hpp"
#include "util/gzip.hpp"
#include "util/text.hpp"

namespace vq {
namespace {

using test::gzip_of_repeated;

TEST(SanitizeFileName, Table) {
  struct Case {
    // The fallback is returned as it stands, without being cleaned: for an empty name, "a/b" keeps
    // its slash.
    std::string in, fallback, out;
  } cases[] = {
      {"a<b>c:d*e?f.dwg", "x", "abcdef.dwg"},
      {"  ..name..  ", "x", "name"},
      {"....", "fb", "fb"},
      {"   ", "fb", "fb"},
      {"\x01/\x02/", "fb", "fb"},
      {"", "a/b", "a/b"},
      {"a\\b|c\"d", "x", "abcd"},
      {"도면 1.dwg", "x", "도면 1.dwg"},
      {"x\xC2\x85y", "x", "xy"},  // C1 control dropped
  };
  for (auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in, c.fallback), c.out) << c.in;

  std::string long_name(200, 'k');
  EXPECT_EQ(sanitize_file_name(long_name, "x"), std::string(120, 'k'));
  std::string korean;
  // 130 syllables are 390 bytes; the limit of 120 counts characters, so none is cut in half.
  for (int i = 0; i < 130; ++i) korean += "가";
  EXPECT_EQ(text::scalar_count(sanitize_file_name(korean, "x")), 120u);
  // 119 + 1 + 10 = 130 characters, cut right after the blank. The blank stays, which shows that
  // trimming comes before the cut.
  std::string spaced = std::string(119, 'n') + " " + std::string(10, 'm');
  EXPECT_EQ(sanitize_file_name(spaced, "x"), std::string(119, 'n') + " ");
}

// The label is the extension in capitals. Names without one, including ".hidden" and "..", fall
// back to DAT, but a trailing dot gives an empty extension and label. The default name is passed
// on unchanged, folder part included.
TEST(SaveDialogRequest, FilterFromDefaultName) {
  struct Case {
    std::string name, label, ext;
  } cases[] = {{"native.autocad.dwg", "DWG", "dwg"}, {"export.png", "PNG", "png"}, {"README", "DAT", "dat"},
               {".hidden", "DAT", "dat"},             {"..", "DAT", "dat"},          {"dir/a.json", "JSON", "json"},
               {"trail.", "", ""}};
  for (auto& c : cases) {
    auto r = save_dialog_request(c.name);
    EXPECT_EQ(r.filter_label, c.label) << c.name;
    EXPECT_EQ(r.extension, c.ext) << c.name;
    EXPECT_EQ(r.default_name, c.name);
  }
}

TEST(DecodeBundleText, FormsAndLimits) {
  EXPECT_EQ(decode_bundle_text(""), "");
  // A single byte of the two that mark gzip is not enough, so it is returned as plain text.
  EXPECT_EQ(decode_bundle_text("\x1f"), "\x1f");
  // The text is not parsed: anything that is valid UTF-8 passes, and a byte order mark is kept.
  EXPECT_EQ(decode_bundle_text("not json"), "not json");
  EXPECT_EQ(decode_bundle_text("\xEF\xBB\xBF{}"), "\xEF\xBB\xBF{}");
  EXPECT_EQ(decode_bundle_text(gzip::compress(R"({"a":1})")), R"({"a":1})");
  try {
    decode_bundle_text("\xff\xfe");
    // Without this, a call that does not throw would let the test pass.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "번들이 올바른 JSON 텍스트가 아닙니다");
  }
  try {
    // The UTF-8 check applies to the inflated bytes too, not just to plain input.
    decode_bundle_text(gzip::compress("\xff\xfe"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "번들이 올바른 JSON 텍스트가 아닙니다");
  }
  auto corrupt = gzip::compress("hello world hello world");
  // The first half still begins like gzip, so it is inflated and fails for lack of its end instead
  // of being read as text.
  corrupt.resize(corrupt.size() / 2);
  try {
    decode_bundle_text(corrupt);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("번들 압축 해제 실패: ", 0), 0u) << e.what();
  }
}

TEST(DecodeBundleText, GzipCapIsExact) {
  EXPECT_EQ(decode_bundle_text(gzip_of_repeated(kMaxBundleBytes)).size(), kMaxBundleBytes);
  try {
    decode_bundle_text(gzip_of_repeated(kMaxBundleBytes + 1));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "번들이 너무 큽니다 (256MB 초과)");
  }
  // A bomb stops at the cap instead of inflating everything.
  auto bomb = gzip_of_repeated(std::size_t(1) << 29);
  // Would inflate to 512 MiB.
  EXPECT_THROW(decode_bundle_text(bomb), Error);
  // The cap holds for plain text as well, where nothing is inflated.
  EXPECT_THROW(decode_bundle_text(std::string(kMaxBundleBytes + 1, 'a')), Error);
}

// Platform names have to match exactly: capitals or a leading blank lead to "native.bin", just
// like an empty name.
TEST(NativeSidecarFileName, Table) {
  std::pair<std::string, std::string> cases[] = {
      {"revit", "native.revit.json"}, {"autocad", "native.autocad.dwg"}, {"gstarcad", "native.gstarcad.dwg"},
      {"zwcad", "native.zwcad.dwg"},  {"sketchup", "native.skp"},        {"rhino", "native.3dm"},
      {"AutoCAD", "native.bin"},      {" rhino", "native.bin"},          {"", "native.bin"}};
  for (auto& [p, n] : cases) EXPECT_EQ(native_sidecar_file_name(p), n) << p;
}

TEST(SaveBytes, CancelWritesNothingAndReplaceKeepsNoOldBytes) {
  test::TempEnv env;
  test::AppFixture f;
  // Shared with the application, so setting answer here changes what the next save gets. Left
  // unset, it acts as a cancelled dialog.
  auto dialog = std::make_shared<test::FakeSaveDialog>();
  f.app()->manage<platform::SaveDialog>(dialog);
  auto target = env.root() / "out.dwg";

  EXPECT_FALSE(f.run(save_bytes_with_dialog(*f.app(), "out.dwg", "abc")).has_value());
  EXPECT_FALSE(std::filesystem::exists(target));

  dialog->answer = target;
  auto saved = f.run(save_bytes_with_dialog(*f.app(), "out.dwg", "long old content"));
  ASSERT_TRUE(saved);
  // "long old content" has 16 bytes.
  EXPECT_EQ(json::write(saved->to_json()), R"({"savedPath":")" + target.string() + R"(","bytes":16})");
  ::chmod(target.c_str(), 0640);
  // Shorter content over an existing file: no old bytes may remain, and the 0640 set just before
  // has to survive the replacement.
  saved = f.run(save_bytes_with_dialog(*f.app(), "out.dwg", "new"));
  EXPECT_EQ(test::read_text(target), "new");
  struct stat st{};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (auto& e : std::filesystem::directory_iterator(env.root()))
    EXPECT_NE(e.path().filename().string().front(), '.') << "temporary file left: " << e.path();

  // The folder "gone" does not exist, so the write fails after the dialog has answered, which is
  // an error and not a cancel.
  dialog->answer = env.root() / "gone" / "x.dwg";
  try {
    f.run(save_bytes_with_dialog(*f.app(), "x.dwg", "abc"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("파일 저장 실패: ", 0), 0u);
  }
}

}  // namespace
}  // namespace vq
