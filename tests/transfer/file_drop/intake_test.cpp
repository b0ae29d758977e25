/*
 * Checks how a dropped CAD file is taken in, from its name to its bytes. A name is sanitized and
 * its extension picks a format row; that row goes with a disk path or a Base64 text into the
 * validation, which yields a DroppedFile or an error. The last tests write such content to a
 * temporary copy and look at what a failure leaves on disk. Refusals are compared by their full
 * text or its start, so a changed message breaks these tests as much as a changed rule.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_env.hpp"
#include "transfer/file_drop_intake.hpp"
#include "transfer/saved_file.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"

namespace vq::transfer {
namespace {

namespace stdfs = std::filesystem;

// n counts units, not bytes: repeat("가", 130) is 130 characters but 390 bytes in UTF-8, which is
// what the cut-by-character cases rely on.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The command's way to the intake: the sanitized name first.
std::string sanitized(std::string_view file_name) { return sanitize_file_name(file_name, kDropDefaultFileName); }

// Turns a refusal into a string that can be compared. Only Error is caught, so another exception
// type still fails the test. A call that does not throw gives "(no error)", which matches none of
// the expected texts.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(DropFormats, ExtensionPicksItsRowOrIsRefused) {
  struct Case {
    std::string file_name;
    const char* extension;  // nullptr: refused
    const char* platform;
  };
  const Case cases[] = {
      {"PLAN.DWG", "dwg", "autocad"},
      {"model.3DM", "3dm", "rhino"},
      {"site.Dxf", "dxf", "autocad"},
      {"house.skp", "skp", "sketchup"},
      {"tower.rvt", "rvt", "revit"},
      {"site plan.old.dwg", "dwg", "autocad"},
      {".dwg", nullptr, nullptr},
      {"drawing", nullptr, nullptr},
      {"drawing.", nullptr, nullptr},
      {"plan.dwgx", nullptr, nullptr},
      {"plan.dw", nullptr, nullptr},
      {"plan.ＤＷＧ", nullptr, nullptr},  // only ASCII letters are lower-cased
      {"", nullptr, nullptr},
      {"   ", nullptr, nullptr},
      // 130 characters: the cut to 120 takes the extension with it.
      {repeat("a", 126) + ".dwg", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Sanitizing decides some refusals before the extension is looked at: ".dwg" loses its leading
    // dot and becomes "dwg", with no extension left, and "" or blanks become the default name,
    // whose "dat" has no row.
    const auto name = sanitized(c.file_name);
    if (c.extension) {
      const auto& row = check_drop_extension(name);
      EXPECT_EQ(row.extension, c.extension) << c.file_name;
      EXPECT_EQ(row.platform, c.platform) << c.file_name;
    } else {
      EXPECT_EQ(error_of([&] { check_drop_extension(name); }), kDropUnsupportedExtension) << c.file_name;
    }
  }
  // The raw names too, as the check must stand on its own.
  for (const char* raw : {".dwg", "drawing", "drawing.", ".."})
    EXPECT_EQ(error_of([&] { check_drop_extension(raw); }), kDropUnsupportedExtension) << raw;
  // The last dot needs something before it, and another dot is enough: "..dwg" has the stem "."
  // and passes, while ".dwg" has an empty stem and is refused above.
  EXPECT_EQ(check_drop_extension("..dwg").extension, "dwg");
  EXPECT_EQ(sanitized(""), "dropped-cad-file.dat");
}

// The order of the rows and of the hosts is compared too. Host order matters because the preview
// takes the first connected host of the row.
TEST(DropFormats, TableRows) {
  struct Row {
    const char* ext;
    const char* platform;
    // Empty for rvt: with no host that could convert it, the preview answers "unsupported_format"
    // instead of "cad_not_connected".
    std::vector<std::string> hosts;
    // Follows the node id in the name of the temporary copy, as in "<node id>.native.3dm" or
    // "<node id>.dwg".
    const char* suffix;
  };
  const Row rows[] = {{"3dm", "rhino", {"rhino"}, "native.3dm"},
                      {"skp", "sketchup", {"sketchup"}, "native.skp"},
                      {"dwg", "autocad", {"autocad", "zwcad", "gstarcad"}, "dwg"},
                      {"dxf", "autocad", {"autocad", "zwcad", "gstarcad"}, "dxf"},
                      {"rvt", "revit", {}, "rvt"}};
  // Must stop the test on a mismatch, since the loop below indexes drop_formats() by the length of
  // rows and would read past the end of a shorter table.
  ASSERT_EQ(drop_formats().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& f = drop_formats()[i];
    EXPECT_EQ(f.extension, rows[i].ext);
    EXPECT_EQ(f.platform, rows[i].platform);
    EXPECT_EQ(std::vector<std::string>(f.hosts.begin(), f.hosts.end()), rows[i].hosts) << rows[i].ext;
    EXPECT_EQ(f.native_suffix, rows[i].suffix);
  }
}

// A run of characters outside the kept set becomes one underscore: in "A__B (1).dxf" the "__", the
// " (" and the ")" each turn into "_", giving "A_B_1_.dxf". Dots at the ends go, so ".." is left
// empty and takes the default name, while ". ." keeps its blank as "_". The cut to 120 characters
// does not spare the extension.
TEST(DropNames, UploadFileName) {
  const std::pair<std::string, std::string> cases[] = {
      {"A__B (1).dxf", "A_B_1_.dxf"},
      {"평면도 2층.dwg", "_2_.dwg"},
      {"평면도.dwg", "_.dwg"},
      {"Site-Plan.3dm", "Site-Plan.3dm"},
      {"..", "dropped-cad-file.dat"},
      {". .", "_"},
      {repeat("b", 130) + ".rvt", repeat("b", 120)},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(drop_upload_file_name(name), expected) << name;
}

// Only the last extension is removed and the rest is trimmed. A blank stem gives the fixed title,
// but a name with nothing before its dot is kept whole. The limit counts characters: 130 syllables
// become 120, which are still 360 bytes.
TEST(DropNames, VersionTitle) {
  const std::string syllables = repeat("가", 130);
  const std::pair<std::string, std::string> cases[] = {
      {"site plan.old.dwg", "site plan.old"},
      {syllables + ".dwg", repeat("가", 120)},
      {"  도면  .dxf", "도면"},
      {" .dwg", "CAD 파일"},
      {"drawing", "drawing"},
      {".dwg", ".dwg"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(drop_version_title(name), expected) << name;
}

// The row of a dropped name ending in .dwg.
const DropFormat& dwg() { return check_drop_extension("plan.dwg"); }

// Each test gets a fixture of its own, and with it a fresh temporary environment, so file names
// can repeat between tests.
class DropValidation : public ::testing::Test {
 protected:
  test::TempEnv env;
  stdfs::path dir() const { return env.root() / "drops"; }
  stdfs::path file(const std::string& name, const std::string& content) {
    auto p = dir() / name;
    test::write_text(p, content);
    return p;
  }
  // Stretches an empty file to the wanted size without writing data, so a file of 1 GiB takes
  // hardly any time or, where the file system supports holes, disk space.
  stdfs::path sparse(const std::string& name, std::uint64_t size) {
    auto p = file(name, "");
    EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    return p;
  }
  // Keeps an absent argument apart from an empty one: std::nullopt means not given, while an empty
  // string is a given value and is checked as such.
  static std::string fails(std::optional<std::string> path, std::optional<std::string> data) {
    return error_of([&] { validate_dropped_file(dwg(), path, data); });
  }
};

TEST_F(DropValidation, FileOnDisk) {
  const auto plan = file("plan.dwg", "DWG-BYTES");
  const auto got = validate_dropped_file(dwg(), plan.string(), std::nullopt);
  EXPECT_TRUE(got.on_disk());
  EXPECT_EQ(got.path, stdfs::canonical(plan));
  EXPECT_EQ(got.size, 9u);

  // A link is taken as the file it names, by the target's canonical path.
  stdfs::create_directories(dir() / "links");
  stdfs::create_symlink(plan, dir() / "links" / "shortcut.dwg");
  // Both the link and the "links/.." detour must be gone from the result: the path ends in
  // plan.dwg, not in shortcut.dwg.
  const auto linked = validate_dropped_file(dwg(), (dir() / "links" / ".." / "links" / "shortcut.dwg").string(), std::nullopt);
  EXPECT_EQ(linked.path, stdfs::canonical(plan));
  EXPECT_EQ(linked.size, 9u);

  // The path wins over the Base64 text, invalid as it is.
  const auto both = validate_dropped_file(dwg(), plan.string(), std::string("not base64!"));
  EXPECT_TRUE(both.on_disk());
  EXPECT_EQ(both.path, stdfs::canonical(plan));
}

TEST_F(DropValidation, FileOnDiskRefused) {
  stdfs::create_directories(dir() / "folder.dwg");
  EXPECT_EQ(fails((dir() / "folder.dwg").string(), std::nullopt), "일반 파일만 드롭할 수 있습니다");
  const auto empty = file("empty.dwg", "");
  EXPECT_EQ(fails(empty.string(), std::nullopt), "드롭 파일은 1바이트 이상 1GB 이하여야 합니다");
  EXPECT_EQ(fails((dir() / "missing.dwg").string(), std::nullopt),
            "드롭 파일 경로를 확인할 수 없습니다: No such file or directory");
  // An empty path still counts as a path. The valid Base64 text beside it is no fallback, so the
  // error is about the path.
  EXPECT_EQ(fails(std::string(), std::string("QUJD")),
            "드롭 파일 경로를 확인할 수 없습니다: No such file or directory");
  // The link itself exists, but resolving it needs its target, so it fails like a missing file.
  stdfs::create_symlink(dir() / "nowhere.dwg", dir() / "dangling.dwg");
  EXPECT_EQ(fails((dir() / "dangling.dwg").string(), std::nullopt),
            "드롭 파일 경로를 확인할 수 없습니다: No such file or directory");
  EXPECT_EQ(fails(std::nullopt, std::nullopt), "드롭 파일 데이터가 없습니다");
}

TEST_F(DropValidation, SizeBoundsOnDisk) {
  // The upper bound is inclusive: 1024 * 1024 * 1024 = 1,073,741,824 bytes pass and one byte more
  // is refused.
  const auto at_limit = sparse("limit.dwg", kDropMaxPathBytes);
  const auto got = validate_dropped_file(dwg(), at_limit.string(), std::nullopt);
  EXPECT_EQ(got.size, 1'073'741'824u);
  const auto over = sparse("over.dwg", kDropMaxPathBytes + 1);
  EXPECT_EQ(fails(over.string(), std::nullopt), "드롭 파일은 1바이트 이상 1GB 이하여야 합니다");
}

TEST_F(DropValidation, Base64Content) {
  // The explicit length keeps the bytes after the NUL; built from the literal alone the string
  // would end at "DWG". The content thus also shows that decoded bytes are not treated as a C
  // string.
  const std::string content("DWG\0BYTES", 9);
  const std::string bare = base64::encode(content);
  for (const std::string& text : {bare, "data:application/octet-stream;base64," + bare, " \n" + bare + "\t ",
                                  "data:;base64, " + bare + " "}) {
    const auto got = validate_dropped_file(dwg(), std::nullopt, text);
    // Stops here on failure, because the next line dereferences bytes.
    ASSERT_FALSE(got.on_disk()) << text;
    EXPECT_EQ(*got.bytes, content) << text;
    EXPECT_EQ(got.size, 9u);
  }

  // starts holds only the fixed beginning, as the decoder's own text follows it. Decoding is
  // strict: "QUI=" would be "AB", but "QUI" lacks the padding, and in "QUJ=" the J leaves the bits
  // 01 over where zeros are required. A data URL with nothing after its comma counts as empty, not
  // as malformed.
  struct Refusal {
    std::string text;
    std::string starts;
  };
  const Refusal refusals[] = {
      {"QUI", "드롭 파일 디코드 실패: "},  // padding missing
      {"data:application/octet-stream;base64,QU=I", "드롭 파일 디코드 실패: "},
      {"QUJ=", "드롭 파일 디코드 실패: "},  // non-zero trailing bits
      {"", "드롭 파일 데이터가 비어 있습니다"},
      {"data:application/octet-stream;base64,", "드롭 파일 데이터가 비어 있습니다"},
  };
  for (const auto& r : refusals) {
    const auto e = fails(std::nullopt, r.text);
    EXPECT_EQ(e.rfind(r.starts, 0), 0u) << r.text << " -> " << e;
  }
  // The decoder must add a reason after the fixed beginning.
  EXPECT_GT(fails(std::nullopt, std::string("QUI")).size(), std::string("드롭 파일 디코드 실패: ").size());
}

TEST_F(DropValidation, Base64SizeBounds) {
  // 22,369,624 characters: decoded, and exactly 16 MiB with its padding.
  std::string text = repeat("A", kDropMaxBase64Chars - 2) + "==";
  // 22,369,624 / 4 * 3 = 16,777,218 bytes, less 2 for the padding, makes 16,777,216.
  const auto got = validate_dropped_file(dwg(), std::nullopt, text);
  EXPECT_EQ(got.size, kDropMaxDecodedBytes);
  // The same length without padding decodes to two bytes more than 16 MiB.
  text = repeat("A", kDropMaxBase64Chars);
  // The character limit alone lets this text through; the decoded size has to be checked as well,
  // and reports the same error.
  EXPECT_EQ(fails(std::nullopt, text), kDropTooLargeForBrowser);
  // One character more is refused before decoding (so no decoder text).
  text = repeat("!", kDropMaxBase64Chars + 1);
  EXPECT_EQ(fails(std::nullopt, text), kDropTooLargeForBrowser);
  // Blanks around the text are not counted.
  text = "  " + repeat("A", kDropMaxBase64Chars - 2) + "==  ";
  // The raw text is four characters over the limit, so trimming has to come before counting.
  EXPECT_EQ(validate_dropped_file(dwg(), std::nullopt, text).size, kDropMaxDecodedBytes);
}

TEST_F(DropValidation, TemporaryCopy) {
  const auto root = env.appdata() / "@velqor" / "workshare" / "send-mode-bundles";
  const auto target = root / "node.native.3dm";
  save_dropped_file_temp(root, target, "first, longer content");
  EXPECT_EQ(test::read_text(target), "first, longer content");
  // Shorter than the first content on purpose: a write that did not truncate would leave "second
  // longer content".
  save_dropped_file_temp(root, target, "second");
  EXPECT_EQ(test::read_text(target), "second");

  // A root that cannot be made: the system's text alone.
  const auto blocker = file("blocker", "x");
  EXPECT_EQ(error_of([&] { save_dropped_file_temp(blocker / "root", blocker / "root" / "a.dwg", "x"); }),
            "Not a directory");
  // Here the root is fine and opening the target fails, so the error carries the prefix that a
  // failed root does not get.
  stdfs::create_directories(root / "taken.dwg");
  EXPECT_EQ(error_of([&] { save_dropped_file_temp(root, root / "taken.dwg", "x"); }),
            "드롭 파일 임시 저장 실패: Is a directory");
}

// A write that fails part-way (the disk fills, here through RLIMIT_FSIZE in a
// child) leaves no part of the copy behind; nothing else is removed.
TEST_F(DropValidation, AFailedCopyLeavesNothing) {
  const auto root = env.appdata() / "@velqor" / "workshare" / "send-mode-bundles";
  const auto target = root / "node.native.3dm";
  const auto other = root / "other.native.3dm";
  test::write_text(other, "kept");
  constexpr rlim_t kLimit = 1 << 20;
  // The size limit and the signal setting hold for a whole process, so they are changed in a
  // child, which reports back by number. SIGXFSZ must be ignored there: by default it ends the
  // process, while ignored it lets the write fail with EFBIG.
  const int failures = test::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered; the hard one keeps the value just read. The copy of kLimit +
    // 1 bytes then fails on its last byte.
    limit.rlim_cur = kLimit;
    // Outside the range of the bits below, which add up to 7 at most, so a failed set-up cannot be
    // mistaken for a failed check.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
    // One bit for each check: 1 for a wrong error, 2 for a target left behind, 4 for a changed
    // neighbour. A result of 6 means the last two together.
    int failed = 0;
    const std::string error = error_of([&] { save_dropped_file_temp(root, target, std::string(kLimit + 1, 'x')); });
    if (error != std::string("드롭 파일 임시 저장 실패: ") + std::strerror(EFBIG)) failed |= 1;
    if (stdfs::exists(target)) failed |= 2;
    if (test::read_text(other) != "kept") failed |= 4;
    return failed;
  });
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace vq::transfer
