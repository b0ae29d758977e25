/*
 * Checks the functions that settle where an import goes and how its bundles are handed over:
 * target texts and keys, document paths, ids of an earlier send, chunk limits and import modes.
 * Most tests walk a table of inputs and expected results. A refusal is a thrown exception, which
 * error_text_of turns into its message, and an empty text means the call passed. The tests share
 * no state. Path rules come back in the replace and chunk mode tables, where a relative path is
 * refused with a message of that function's own.
 */
#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "transfer/chunk_import.hpp"
#include "transfer/targets.hpp"

namespace vq {
namespace {

using namespace transfer;
using test::error_text_of;

// The error text a call throws, or "" when it passes.

std::string repeat(std::string_view s, int n) {
  // The count is of copies, not bytes, so a limit can be met exactly with multi-byte letters too.
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Trimming comes first, and a text that is then empty counts as absent, not as an error. What
// remains is refused for a control character inside it or for more than max Unicode scalars.
TEST(TargetText, Table) {
  struct Case {
    std::optional<std::string> in;
    std::size_t max;
    std::optional<std::string> out;  // nothing: absent
    bool refused;
  } cases[] = {
      {std::nullopt, 256, std::nullopt, false},
      {"", 256, std::nullopt, false},
      {"   \u3000 ", 256, std::nullopt, false},  // ideographic space is white space too
      {"  Layer 1  ", 256, "Layer 1", false},
      {repeat("가", 256), 256, repeat("가", 256), false},  // 768 bytes, 256 scalars
      {repeat("가", 257), 256, std::nullopt, true},
      {" " + repeat("a", 256) + " ", 256, repeat("a", 256), false},  // counted after trimming
      {"a\tb", 512, std::nullopt, true},
      {"a\nb", 512, std::nullopt, true},
      {"a\x7f", 512, std::nullopt, true},
      {"a\xC2\x9F", 512, std::nullopt, true},  // C1 control
      {"\ta\t", 512, "a", false},              // tabs around are trimmed
  };
  for (auto& c : cases) {
    std::optional<std::string> got;
    // The message passed in must be the one thrown, which lets a caller name its own field in the
    // error.
    auto err = error_text_of([&] { got = normalize_target_text(c.in, c.max, kInvalidTargetDocumentName); });
    if (c.refused) {
      EXPECT_EQ(err, kInvalidTargetDocumentName) << c.in.value_or("<none>");
    } else {
      EXPECT_EQ(err, "") << c.in.value_or("<none>");
      EXPECT_EQ(got, c.out) << c.in.value_or("<none>");
    }
  }
}

// Goes one character past each limit: 256 for layer and tag, 512 for the document name, 1024 for
// its path. The four different messages would show it if two arguments were swapped.
TEST(TargetFields, EachFieldItsOwnLimitAndText) {
  EXPECT_EQ(error_text_of([] { normalize_target_fields(repeat("x", 257), {}, {}, {}); }), kInvalidTargetLayer);
  EXPECT_EQ(error_text_of([] { normalize_target_fields({}, repeat("x", 257), {}, {}); }), kInvalidTargetTag);
  EXPECT_EQ(error_text_of([] { normalize_target_fields({}, {}, repeat("x", 513), {}); }), kInvalidTargetDocumentName);
  EXPECT_EQ(error_text_of([] { normalize_target_fields({}, {}, {}, repeat("x", 1025)); }), kInvalidTargetDocumentPath);
  EXPECT_EQ(error_text_of([] { normalize_target_fields({}, {}, repeat("x", 512), repeat("x", 1024)); }), "");
  // The first bad field in order is the one reported.
  EXPECT_EQ(error_text_of([] { normalize_target_fields("a\tb", "a\tb", {}, {}); }), kInvalidTargetLayer);

  json::object params{{"bundleFilePath", "p"}};
  // The blank layer and the missing name leave no key at all, rather than an empty or null one,
  // and the entry already in params is kept.
  write_cad_target_fields(normalize_target_fields("  ", "T", std::nullopt, "C:\\A.dwg"), params);
  EXPECT_EQ(json::write(params), R"({"bundleFilePath":"p","targetTag":"T","targetDocumentPath":"C:\\A.dwg"})");
  json::object all;
  write_cad_target_fields({"L", "T", "N", "P"}, all);
  EXPECT_EQ(json::write(all), R"({"targetLayer":"L","targetTag":"T","targetDocumentName":"N","targetDocumentPath":"P"})");
}

// A path is enough for a key and wins over client and name, so the first two rows share one key
// although their clients differ. Without a path, client and name are both needed, or there is no
// key. The client id keeps its case; name and path are lower-cased.
TEST(SendTargetKey, Table) {
  struct Case {
    std::optional<std::string> client, name, path, key;
  } cases[] = {
      {std::nullopt, std::nullopt, "C:\\Work\\A.dwg", R"(["abc-1","path","c:\\work\\a.dwg"])"},
      {"Cli-1", "Doc", "c:\\work\\a.DWG", R"(["abc-1","path","c:\\work\\a.dwg"])"},
      {"Cli-1", "ΟΔΟΣ A.dwg", std::nullopt, R"(["abc-1","client-name","Cli-1","οδος a.dwg"])"},
      {"Cli-1", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "Doc", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "D:\\\"q\"\\İ.dwg", R"(["abc-1","path","d:\\\"q\"\\i̇.dwg"])"},
  };
  // The key is JSON text, so quotes and backslashes in a path appear escaped. Lower-casing goes
  // beyond ASCII: İ becomes i followed by a combining dot.
  for (auto& c : cases)
    EXPECT_EQ(send_target_key("abc-1", c.client, c.name, c.path), c.key) << c.path.value_or(c.name.value_or(""));
  // Path form and client-name form of one document are two keys.
  EXPECT_NE(send_target_key("a", "c", "A.dwg", "C:\\A.dwg"), send_target_key("a", "c", "A.dwg", std::nullopt));
  // The final capital sigma of a word becomes the final small sigma.
  EXPECT_EQ(send_target_key("a", std::nullopt, std::nullopt, "C:\\ΣΟΦΟΣ"), R"(["a","path","c:\\σοφος"])");
}

TEST(AbsoluteDocumentPath, WindowsGrammar) {
  struct Case {
    std::string path;
    bool absolute;
  } cases[] = {
      {"C:\\Work\\A.dwg", true},
      {"c:/work/a.dwg", true},
      {"C:\\Work\\A.dwg\\", true},  // trailing separators ignored
      {"C:\\Work\\.\\A.dwg", true},
      {"C:\\Work\\.", true},  // names the folder Work
      {"\\\\server\\share\\a.dwg", true},
      {"//server/share/a.dwg", true},
      {"\\\\?\\C:\\a.dwg", true},
      {"\\\\?\\UNC\\server\\share\\a.dwg", true},
      {"\\\\?\\Volume{x}\\a.dwg", true},
      {"\\\\.\\C:\\a.dwg", true},
      {"  C:\\A.dwg  ", true},
      {"Work\\A.dwg", false},
      {"C:Work\\A.dwg", false},
      {"C:\\Work\\..\\A.dwg", false},
      {"C:\\Work\\..", false},
      {"C:\\", false},
      {"C:", false},
      {"\\\\?\\C:\\.\\a.dwg", false},  // "." refused in verbatim paths
      {"\\\\?\\C:\\", false},
      {"\\\\server\\share", false},
      {"\\\\server\\share\\", false},
      {"\\\\server", false},
      {"\\\\.\\COM1", false},
      {"\\Work\\A.dwg", false},
      {"/Work/A.dwg", false},
      {"1:\\A.dwg", false},
      {"", false},
      {"   ", false},
  };
  for (auto& c : cases) EXPECT_EQ(is_absolute_document_path(c.path), c.absolute) << c.path;
}

// A missing record and an empty array both mean no earlier ids, but an empty text is damage.
// Elements are not judged here: 1 and null pass, and it is check_replace_target that refuses an id
// such as 5.
TEST(PreviousTargetIds, Table) {
  constexpr const char* damaged = "이전 전송 대상 객체 ID 기록이 손상되었습니다: ";
  EXPECT_EQ(parse_previous_target_ids(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_previous_target_ids("[]"), std::nullopt);
  EXPECT_EQ(parse_previous_target_ids(" \n[ ] \t"), std::nullopt);
  auto ids = parse_previous_target_ids(R"( ["A", 1, null] )");
  // Has to stop the test on failure, as the next line dereferences the result.
  ASSERT_TRUE(ids);
  EXPECT_EQ(json::write(*ids), R"(["A",1,null])");
  // The reader's own reason follows the fixed Korean text, so just the start is compared. Text
  // after a complete array, as in [1] x, is damage too.
  for (std::string bad : {"{}", "\"x\"", "[1] x", "", "[", "7"})
    EXPECT_EQ(error_text_of([&] { parse_previous_target_ids(bad); }).rfind(damaged, 0), 0u) << bad;
  EXPECT_EQ(error_text_of([] { parse_previous_target_ids(R"({"a":1})"); }),
            std::string(damaged) + "invalid type: map, expected a sequence");
  // Nesting beyond the reader's depth limit is damage, not a crash.
  EXPECT_NE(error_text_of([] { parse_previous_target_ids(std::string(200, '[') + std::string(200, ']')); }), "");
  // 128 levels must still be read. The outer array holds another array, so it does not fall under
  // the empty case.
  EXPECT_TRUE(parse_previous_target_ids(std::string(128, '[') + std::string(128, ']')));
}

// add-copy passes without a path and on revit. replace-previous needs an AutoCAD-type platform as
// well as an absolute path, so revit and rhino fail even with a good one. Earlier ids may be
// missing, but those given must be strings that are not blank and that differ after trimming and
// case folding: "ab" and " AB " are one id.
TEST(ReplaceTarget, Table) {
  constexpr const char* needs_doc = "replace-previous는 절대 targetDocumentPath로 고정된 AutoCAD 계열 문서에서만 지원됩니다";
  constexpr const char* invalid = "이전 전송에 유효하지 않은 대상 객체 ID가 있습니다";
  constexpr const char* duplicated = "이전 전송 대상 객체 ID가 중복되었습니다";
  // Goes through the parser tested above, so the rows hold arrays in the form it really returns.
  auto list = [](const char* text) { return parse_previous_target_ids(std::string(text)); };
  struct Case {
    std::string strategy, platform;
    std::optional<json::array> previous;
    std::optional<std::string> path;
    std::string error;
  } cases[] = {
      {"add-copy", "revit", std::nullopt, std::nullopt, ""},
      {"replace-previous", "autocad", std::nullopt, "C:\\Work\\A.dwg", ""},
      {"replace-previous", "zwcad", list(R"(["a","B"])"), "C:\\Work\\A.dwg", ""},
      {"replace-previous", "autocad", std::nullopt, "Work\\A.dwg", needs_doc},
      {"replace-previous", "autocad", std::nullopt, "C:Work\\A.dwg", needs_doc},
      {"replace-previous", "autocad", std::nullopt, "C:\\Work\\..\\A.dwg", needs_doc},
      {"replace-previous", "autocad", std::nullopt, "C:\\", needs_doc},
      {"replace-previous", "gstarcad", std::nullopt, std::nullopt, needs_doc},
      {"replace-previous", "revit", std::nullopt, "C:\\Work\\A.dwg", needs_doc},
      {"replace-previous", "rhino", list(R"(["a"])"), "C:\\Work\\A.dwg", needs_doc},
      {"replace-previous", "autocad", list(R"([5])"), "C:\\A.dwg", invalid},
      {"replace-previous", "autocad", list(R"(["a","  "])"), "C:\\A.dwg", invalid},
      {"replace-previous", "autocad", list(R"(["ab"," AB "])"), "C:\\A.dwg", duplicated},
      // Every id is normalised before repeats are looked for.
      {"replace-previous", "autocad", list(R"(["a","A",{}])"), "C:\\A.dwg", invalid},
      {"replace-previous", "autocad", list(R"([{},"a","A"])"), "C:\\A.dwg", invalid},
  };
  for (auto& c : cases)
    EXPECT_EQ(error_text_of([&] { check_replace_target(c.strategy, c.platform, c.previous, c.path); }), c.error)
        << c.platform << " " << c.path.value_or("<none>");
}

// A sidecar from autocad is used for autocad and for rhino, but one from rhino or revit is not
// used for autocad. Source names are matched by case: Rhino to rhino gives no route.
TEST(NativeRoute, Table) {
  struct Case {
    std::optional<std::string> sidecar;
    std::string source, platform;
    bool native;
  } cases[] = {
      {"s1", "autocad", "autocad", true}, {"s1", "autocad", "rhino", true},  {"s1", "rhino", "autocad", false},
      {"s1", "revit", "autocad", false},  {std::nullopt, "rhino", "rhino", false}, {"s1", "", "rhino", false},
      {"s1", "Rhino", "rhino", false},
  };
  // The result is the sidecar id itself, not a flag, so a native row expects s1 back.
  for (auto& c : cases)
    EXPECT_EQ(choose_native_route(c.sidecar, c.source, c.platform), c.native ? c.sidecar : std::nullopt)
        << c.source << "->" << c.platform;
}

// 65 chunks of 5 MiB break both limits and the total is reported, as 52 of them already make 260
// MiB. 65 chunks of one byte break the count alone. UINT64_MAX plus 1 wraps to 0 in 64 bits, so a
// plain sum would let those rows through; they must be refused in either order.
TEST(ChunkLimits, TotalBeforeCount) {
  constexpr std::uint64_t MiB = 1 << 20;
  const std::string too_many = "분할 번들은 최대 64개까지 가져올 수 있습니다";
  EXPECT_EQ(too_many_chunks_text(), too_many);
  struct Case {
    std::vector<std::uint64_t> lengths;
    std::string error;
  } cases[] = {
      {{}, kNoChunksToImport},
      {std::vector<std::uint64_t>(64, 4 * MiB), ""},  // exactly 256 MiB
      {std::vector<std::uint64_t>(65, 1), too_many},
      {std::vector<std::uint64_t>(65, 5 * MiB), kChunkTotalTooLarge},  // the first 64 are over already
      {{256 * MiB, 1}, kChunkTotalTooLarge},
      {{UINT64_MAX, 1}, kChunkTotalTooLarge},
      {{1, UINT64_MAX}, kChunkTotalTooLarge},
  };
  for (auto& c : cases) EXPECT_EQ(error_text_of([&] { check_chunk_lengths(c.lengths); }), c.error) << c.lengths.size();
  // Here the texts themselves are passed. 65 times two bytes is far below the total, so the count
  // is what fails.
  EXPECT_EQ(error_text_of([] { check_chunk_limits(std::vector<std::string>(65, "{}")); }), too_many);
  EXPECT_EQ(error_text_of([] { check_chunk_limits(std::vector<std::string>(64, "{}")); }), "");
}

// The number of chunks is settled first: none is an error even with a good path, and one is Single
// even on a CAD platform without a path. From two on, the AutoCAD family needs an absolute path
// and gets PerChunk, while sketchup and rhino get AtomicBatch, whether a path is given or not.
TEST(ChunkImportModes, Table) {
  constexpr const char* needs_path = "AutoCAD 계열 다중 청크 전송에는 절대 targetDocumentPath가 필요합니다";
  struct Case {
    std::string platform;
    std::size_t n;
    std::optional<std::string> path;
    std::optional<ChunkImportMode> mode;
    std::string error;
  } cases[] = {
      {"gstarcad", 1, std::nullopt, ChunkImportMode::Single, ""},
      {"revit", 1, std::nullopt, ChunkImportMode::Single, ""},
      {"gstarcad", 2, std::nullopt, std::nullopt, needs_path},
      {"autocad", 3, "Work\\A.dwg", std::nullopt, needs_path},
      {"zwcad", 2, "C:\\Work\\A.dwg", ChunkImportMode::PerChunk, ""},
      {"sketchup", 2, std::nullopt, ChunkImportMode::AtomicBatch, ""},
      {"rhino", 64, "C:\\A.3dm", ChunkImportMode::AtomicBatch, ""},
      {"revit", 0, std::nullopt, std::nullopt, kNoChunksToImport},
      {"autocad", 0, "C:\\A.dwg", std::nullopt, kNoChunksToImport},
  };
  for (auto& c : cases) {
    // Stays empty when the call throws, which is the mode the refused rows expect.
    std::optional<ChunkImportMode> got;
    EXPECT_EQ(error_text_of([&] { got = choose_chunk_import_mode(c.platform, c.n, c.path); }), c.error) << c.platform;
    EXPECT_EQ(got, c.mode) << c.platform << " " << c.n;
  }
}

TEST(BundleParams, SingleAndBatch) {
  EXPECT_EQ(json::write(build_single_bundle_params("/s/chunk-00.json.gz")), R"({"bundleFilePath":"/s/chunk-00.json.gz"})");
  // The byte FF cannot occur in UTF-8, so it is written as the replacement character U+FFFD, the
  // bytes EF BF BD, and the JSON stays valid text.
  EXPECT_EQ(json::write(build_single_bundle_params("/s/\xff.gz")), "{\"bundleFilePath\":\"/s/\xEF\xBF\xBD.gz\"}");

  constexpr const char* batch_size = "원자적 배치는 2~64개 번들 파일이 필요합니다";
  // Sizes just outside the range at both ends, and none at all; a single bundle is not a batch.
  for (std::size_t n : {0, 1, 65}) {
    std::vector<std::string> paths(n, "p");
    EXPECT_EQ(error_text_of([&] { build_atomic_bundle_batch(paths); }), batch_size) << n;
  }
  EXPECT_EQ(json::write(build_atomic_bundle_batch({"a", "b"})), R"({"bundleFilePaths":["a","b"]})");
  // The upper end, 64, belongs to the range, and no path is dropped.
  EXPECT_EQ(build_atomic_bundle_batch(std::vector<std::string>(64, "p")).at("bundleFilePaths").as_array().size(), 64u);
}

}  // namespace
}  // namespace vq
