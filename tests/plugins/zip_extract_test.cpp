/*
 * Feeds hand-made archives to the zip extractor and looks at what reaches the disk. Sound archives
 * must land below the staging folder with their names normalised; hostile ones must fail with a
 * set text and write nothing outside it. Further tests cover links already on disk, limits on
 * entries and total size, and ZIP64 offsets close to 2^64. The last one checks the name rules
 * alone, through enclosed_zip_path.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "plugins/install/link_safe.hpp"
#include "plugins/install/package.hpp"
#include "plugins/install/zip_extract.hpp"
#include "support/error_text.hpp"
#include "support/temp_env.hpp"
#include "support/zip_builder.hpp"
#include "util/error.hpp"

namespace vq::plugins {
namespace {

namespace fs = std::filesystem;
using test::build_zip;
using test::read_text;
using test::ZipEntry;

// Returns an empty text on success. The two prefixes tell a broken archive from a broken entry,
// and the expected texts below depend on them. Without limits given, the defaults of ZipLimits
// apply.
std::string extract(std::string_view bytes, const fs::path& dest, const ZipLimits& limits = {}) {
  return test::error_text_of([&] {
    extract_zip_safely(bytes, dest, {"플러그인 패키지 zip 파싱 실패: ", "플러그인 패키지 항목 읽기 실패: "}, limits);
  });
}

// Every file below `dir`, as paths relative to it.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
  // Directory iteration has no fixed order, so the list is sorted to be comparable. Folders carry
  // a trailing slash, which tells an empty folder from a file.
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the entry by value, so a changed copy can be made right inside an initialiser list.
ZipEntry with(ZipEntry e, auto change) {
  change(e);
  return e;
}

struct ZipExtractTest : ::testing::Test {
  test::TempEnv env;
  // Links are resolved up front, because the extractor refuses a destination reached through one
  // and the system's temporary folder may be such a path.
  fs::path root = fs::canonical(env.root());
  // Neither this folder nor its parent is created here; the extractor has to make both.
  fs::path staging = root / "tmp" / "velqor-studio-plugin-autocad-x";
};

TEST_F(ZipExtractTest, WritesFoldersAndFilesBelowTheStagingFolder) {
  // The names cover what has to be normalised: "a/./b.txt" becomes a/b.txt, "a/../c.txt" climbs
  // one level and lands at c.txt, and backslashes separate folders. The DLL uses method 0, stored
  // without compression, so both ways of reading an entry are run.
  auto bytes = build_zip({
      ZipEntry::folder("Velqor.AutoCAD.bundle/"),
      ZipEntry::file("Velqor.AutoCAD.bundle/PackageContents.xml", "<xml/>"),
      with(ZipEntry::file("Velqor.AutoCAD.bundle/Contents/2024/Velqor.AutoCAD.dll", std::string(70000, 'd')),
           [](auto& e) { e.method = 0; }),
      ZipEntry::file("a/./b.txt", "dot"),
      ZipEntry::file("a/../c.txt", "up"),
      with(ZipEntry::file("win\\style\\path.txt", "backslash"), [](auto& e) { e.host_system = 0; e.external_attributes = 0x20; }),
      ZipEntry::file("한글 이름.txt", "korean"),
  });
  EXPECT_EQ(extract(bytes, staging), "");
  EXPECT_EQ(files_below(staging),
            (std::vector<std::string>{"Velqor.AutoCAD.bundle/", "Velqor.AutoCAD.bundle/Contents/",
                                      "Velqor.AutoCAD.bundle/Contents/2024/",
                                      "Velqor.AutoCAD.bundle/Contents/2024/Velqor.AutoCAD.dll",
                                      "Velqor.AutoCAD.bundle/PackageContents.xml", "a/", "a/b.txt", "c.txt", "win/",
                                      "win/style/", "win/style/path.txt", "한글 이름.txt"}));
  EXPECT_EQ(read_text(staging / "Velqor.AutoCAD.bundle/Contents/2024/Velqor.AutoCAD.dll"), std::string(70000, 'd'));
  EXPECT_EQ(read_text(staging / "c.txt"), "up");
}

TEST_F(ZipExtractTest, HostileArchivesFailWithTheirTextsAndWriteNothingOutside) {
  // The length is given because the literal would otherwise end at its NUL. The ten bytes include
  // the climbing part behind it, which a reader stopping at the NUL would miss.
  const std::string nul_name("a\0/../../x", 10);
  struct Case {
    std::string label;
    std::string bytes;
    std::string error;
  };
  // Two rows rest on header fields: method 12 is one the extractor does not support, and bit 0 of
  // the flags marks an entry as encrypted. The drive rows include "C:evil.txt", which has no slash
  // at all and still must not pass as a relative name.
  const Case cases[] = {
      {"dot-dot first", build_zip({ZipEntry::file("../evil.txt", "x")}), "안전하지 않은 zip 경로입니다: ../evil.txt"},
      {"climbs later", build_zip({ZipEntry::file("a/../../evil.txt", "x")}),
       "안전하지 않은 zip 경로입니다: a/../../evil.txt"},
      {"backslash dot-dot", build_zip({ZipEntry::file("a\\..\\..\\evil.txt", "x")}),
       "안전하지 않은 zip 경로입니다: a\\..\\..\\evil.txt"},
      {"root", build_zip({ZipEntry::file("/etc/evil", "x")}), "안전하지 않은 zip 경로입니다: /etc/evil"},
      {"backslash root", build_zip({ZipEntry::file("\\evil.txt", "x")}), "안전하지 않은 zip 경로입니다: \\evil.txt"},
      {"drive", build_zip({ZipEntry::file("C:evil.txt", "x")}), "안전하지 않은 zip 경로입니다: C:evil.txt"},
      {"drive root", build_zip({ZipEntry::file("c:\\Windows\\evil.dll", "x")}),
       "안전하지 않은 zip 경로입니다: c:\\Windows\\evil.dll"},
      {"unc", build_zip({ZipEntry::file("\\\\server\\share\\evil", "x")}),
       "안전하지 않은 zip 경로입니다: \\\\server\\share\\evil"},
      {"nul", build_zip({ZipEntry::file(nul_name, "x")}), "안전하지 않은 zip 경로입니다: a /../../x"},
      {"unix link", build_zip({ZipEntry::unix_link("harmless.txt", "/etc/passwd")}),
       "심볼릭 링크 zip 항목은 허용하지 않습니다: harmless.txt"},
      {"other method", build_zip({with(ZipEntry::file("bz.txt", "x"), [](auto& e) { e.method = 12; })}),
       "플러그인 패키지 항목 읽기 실패: Compression method not supported"},
      {"encrypted", build_zip({with(ZipEntry::file("secret.txt", "x"), [](auto& e) { e.flags |= 1; })}),
       "플러그인 패키지 항목 읽기 실패: No password provided"},
      {"inflates past its size",
       build_zip({with(ZipEntry::file("bomb.bin", std::string(1 << 20, 'a')), [](auto& e) { e.declared_size = 100; })}),
       "zip 압축 해제 한도를 넘었습니다: bomb.bin"},
      {"not a zip", "PK but not really an archive", "플러그인 패키지 zip 파싱 실패: Not a zip archive"},
  };
  for (auto& c : cases) {
    fs::remove_all(root / "tmp");
    EXPECT_EQ(extract(c.bytes, staging), c.error) << c.label;
    // Just the empty staging folder may remain, even for the bytes that are no zip and for the
    // entry that outgrows its size. Listing the parent also catches escapes by one level:
    // "a/../../evil.txt" would end up in tmp, beside the staging folder.
    EXPECT_EQ(files_below(root / "tmp"), (std::vector<std::string>{"velqor-studio-plugin-autocad-x/"})) << c.label;
    EXPECT_FALSE(fs::exists(root / "evil.txt")) << c.label;
  }
}

TEST_F(ZipExtractTest, OnlyUnixAttributesMakeALink) {
  // MS-DOS attributes whose upper bits look like a link mode name no link.
  auto dos = with(ZipEntry::file("dos.txt", "x"), [](auto& e) {
    e.host_system = 0;
    // In Unix archives the file mode sits in the upper 16 bits, and 0120777 is the mode of a link.
    // With host system 0 those bits carry no such meaning.
    e.external_attributes = 0120777u << 16;
  });
  auto no_attributes = with(ZipEntry::file("plain.txt", "y"), [](auto& e) { e.external_attributes = 0; });
  EXPECT_EQ(extract(build_zip({dos, no_attributes}), staging), "");
  EXPECT_EQ(read_text(staging / "dos.txt"), "x");
}

TEST_F(ZipExtractTest, AnEmptyArchiveLeavesAnEmptyFolder) {
  // The destination is made even when there is nothing to put in it, so callers can rely on it
  // after a success.
  EXPECT_EQ(extract(build_zip({}), staging), "");
  EXPECT_TRUE(fs::is_directory(staging));
  EXPECT_TRUE(fs::is_empty(staging));
}

TEST_F(ZipExtractTest, LinksOnTheWayAreNeverFollowed) {
  auto outside = root / "outside";
  fs::create_directories(outside);
  // A link already inside the destination.
  fs::create_directories(staging);
  // The archive holds an ordinary name, sub/x.dll; the danger is the folder link on disk. The
  // error names the link, not the file below it.
  fs::create_directory_symlink(outside, staging / "sub");
  EXPECT_EQ(extract(build_zip({ZipEntry::file("sub/x.dll", "x")}), staging),
            std::string(kLinkTargetRefused) + (staging / "sub").string());
  // A file entry whose target is a link.
  fs::remove(staging / "sub");
  // The link's target does not exist. Opening the path for writing would follow the link and
  // create "victim", which the emptiness check below would notice.
  fs::create_symlink(outside / "victim", staging / "file.txt");
  EXPECT_EQ(extract(build_zip({ZipEntry::file("file.txt", "x")}), staging),
            std::string(kLinkTargetRefused) + (staging / "file.txt").string());
  EXPECT_TRUE(fs::is_empty(outside));
  // The temporary folder itself reached through a link.
  fs::create_directory_symlink(outside, root / "linked-tmp");
  // The archive is empty, so the refusal has to come from preparing the destination and not from
  // writing an entry.
  EXPECT_EQ(extract(build_zip({}), root / "linked-tmp" / "stage"),
            std::string(kLinkTargetRefused) + (root / "linked-tmp").string());
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ZipExtractTest, LimitsOnEntriesAndTotalSize) {
  std::vector<ZipEntry> three = {ZipEntry::file("1", "aaaa"), ZipEntry::file("2", "bbbb"), ZipEntry::file("3", "cccc")};
  auto bytes = build_zip(three);
  // The number of entries is checked before any writing: the third entry is over the limit, yet
  // the first is not on disk either.
  EXPECT_EQ(extract(bytes, staging, {.max_entries = 2, .max_total_bytes = 100}), "zip 압축 해제 한도를 넘었습니다: 3");
  EXPECT_FALSE(fs::exists(staging / "1"));
  fs::remove_all(staging);
  // The total is checked on the way: 4 + 4 fits into 10, and the third file would make 12. The
  // first two files stay behind, so clearing a failed staging folder is up to the caller.
  EXPECT_EQ(extract(bytes, staging, {.max_entries = 3, .max_total_bytes = 10}), "zip 압축 해제 한도를 넘었습니다: 3");
  EXPECT_EQ(read_text(staging / "2"), "bbbb");
  fs::remove_all(staging);
  // Exactly 12 bytes and exactly 3 entries pass, so both limits are inclusive.
  EXPECT_EQ(extract(bytes, staging, {.max_entries = 3, .max_total_bytes = 12}), "");
  // The production limit: a declared size past 2 GiB is refused before any byte is written.
  auto huge = with(ZipEntry::file("huge.bin", "x"), [](auto& e) { e.declared_size = (2u << 30) + 1; });
  fs::remove_all(staging);
  EXPECT_EQ(extract(build_zip({huge}), staging), "zip 압축 해제 한도를 넘었습니다: huge.bin");
  EXPECT_FALSE(fs::exists(staging / "huge.bin"));
}

// Little-endian bytes of a ZIP record field.
std::string le(std::uint64_t v, int bytes) {
  std::string out;
  // The lowest byte comes first: le(46, 4) gives 2E 00 00 00.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A sound archive whose comment ends in a second end record behind a ZIP64
// locator naming an offset just below 2^64. The reader rejects that
// candidate and uses the first; the walk of the raw names must not add to
// the offset and wrap below the buffer.
std::string archive_with_wrapping_zip64_locator(std::uint64_t record_offset) {
  // The locator takes 4 + 4 + 8 + 4 = 20 bytes and must stand directly in front of the end record,
  // as that is where a reader looks for it.
  std::string tail = le(0x07064b50, 4) + le(0, 4) + le(record_offset, 8) + le(1, 4);
  // This 22-byte end record claims one entry and a 46-byte directory at offset 0, with no comment
  // after it, so a search from the end of the file meets it first.
  tail += le(0x06054b50, 4) + le(0, 4) + le(1, 2) + le(1, 2) + le(46, 4) + le(0, 4) + le(0, 2);
  return build_zip({ZipEntry::file("plugin.dll", "dll")}, tail);
}

// Bytes placed right after a page that cannot be read, so that a read
// before them faults instead of passing unseen.
struct GuardedBytes {
  explicit GuardedBytes(std::string_view bytes) {
    page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One extra page in front, then the data rounded up to whole pages. With 4096-byte pages, 200
    // bytes need 4096 + 4096 = 8192.
    size = page + (bytes.size() + page - 1) / page * page;
    base = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) throw std::runtime_error("mmap");
    std::memcpy(base + page, bytes.data(), bytes.size());
    ::mprotect(base, page, PROT_NONE);
    // The view starts on the first readable byte, so even an index of -1 hits the protected page.
    // It points into the mapping and must not outlive this object.
    view = std::string_view(base + page, bytes.size());
  }
  ~GuardedBytes() { ::munmap(base, size); }
  std::size_t page = 0, size = 0;
  char* base = nullptr;
  std::string_view view;
};

TEST_F(ZipExtractTest, Zip64OffsetsNearTheTopOfTheRangeDoNotWrap) {
  // Subtracting from 0 wraps to 2^64 - back. Adding 56 to such an offset would give 1 for 55 and 0
  // for 56, so the last two values sit on either side of an exact wrap to zero.
  for (std::uint64_t back : {1u, 8u, 55u, 56u}) {
    fs::remove_all(staging);
    const auto bytes = archive_with_wrapping_zip64_locator(0 - back);
    GuardedBytes guarded(bytes);
    EXPECT_EQ(extract(guarded.view, staging), "") << back;
    EXPECT_EQ(read_text(staging / "plugin.dll"), "dll") << back;
  }
}

TEST(EnclosedZipPath, ResolvesDotsAndRefusesEscapes) {
  // A null path means refused, while "" for "./" is a valid result naming the destination itself.
  // A single letter before a colon counts as a drive, so "a:b" is refused, but "1:a" is an
  // ordinary name.
  const std::pair<std::string_view, const char*> cases[] = {
      {"a/b", "a/b"},       {"a/./b", "a/b"},  {"a/../b", "b"},     {"a\\b", "a/b"},   {"./", ""},
      {"a//b/", "a/b"},     {"..", nullptr},   {"../a", nullptr},   {"a/../..", nullptr}, {"/a", nullptr},
      {"\\a", nullptr},     {"C:a", nullptr},  {"z:/a", nullptr},   {"1:a", "1:a"},    {"a:b", nullptr},
  };
  for (auto [name, path] : cases) {
    auto got = enclosed_zip_path(name);
    if (path) {
      ASSERT_TRUE(got) << name;
      EXPECT_EQ(got->string(), path) << name;
    } else {
      EXPECT_FALSE(got) << name;
    }
  }
  // The explicit length keeps the NUL and the byte after it in the view; built from the bare
  // literal it would be just "a" and pass.
  EXPECT_FALSE(enclosed_zip_path(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace vq::plugins
