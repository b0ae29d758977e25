/*
 * Pins down how a platform, a locator kind and a locator become one document key, and when they
 * are refused. The tests go from path normalization, through equal and unequal keys and the digest
 * behind them, to the order of refusals, the length limit and the choice among several locators.
 * Most build keys through two small helpers, one expecting success and one expecting an error.
 */
#include "cad/document_identity.hpp"

#include <gtest/gtest.h>

#include "util/crypto.hpp"

namespace vq::cad {
namespace {

// A refusal fails the test here but returns an empty string, so the caller runs on. Two refused
// keys would compare equal, and it is this check that still reports them.
std::string key(std::string_view platform, std::string_view kind, std::string_view locator) {
  auto r = build_software_document_identity(platform, kind, locator);
  EXPECT_TRUE(r.has_value()) << platform << " " << kind << " " << locator << ": " << (r ? "" : r.error());
  return r ? *r : std::string();
}

std::string failure(std::string_view platform, std::string_view kind, std::string_view locator) {
  auto r = build_software_document_identity(platform, kind, locator);
  EXPECT_FALSE(r.has_value()) << locator;
  return r ? std::string() : r.error();
}

TEST(DocumentIdentity, PathNormalization) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Parent steps stop at the root: in C:\a\..\..\b.dwg the first ".." removes "a" and the second
  // finds nothing left, giving c:\b.dwg. For a network path the root includes the share, so
  // \\srv\share survives two parent steps. A bare drive root keeps its backslash.
  const Case cases[] = {
      {"C:/Work//Plans/./A.DWG", "c:\\work\\plans\\a.dwg"},
      {"c:\\work\\plans\\a.dwg", "c:\\work\\plans\\a.dwg"},
      {"\\\\?\\C:\\Work\\Plans\\A.dwg", "c:\\work\\plans\\a.dwg"},
      {"\\\\?\\UNC\\Server\\Share\\x.dwg", "\\\\server\\share\\x.dwg"},
      {"//server/share/x.dwg", "\\\\server\\share\\x.dwg"},
      {"C:\\a\\..\\..\\b.dwg", "c:\\b.dwg"},
      {"\\\\srv\\share\\..\\..\\x.dwg", "\\\\srv\\share\\x.dwg"},
      {"D:\\", "d:\\"},
      {"D:\\.\\..", "d:\\"},
  };
  for (const auto& c : cases) {
    auto r = normalize_document_path(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(DocumentIdentity, PathRefusals) {
  struct Case {
    const char* in;
    std::string_view error;
  };
  // A drive letter needs a separator after it. The long-path prefix is matched by case: "UNC" is
  // accepted in the table above, while "unc" is refused here.
  const Case cases[] = {
      {"\\\\srv", kUncWithoutShare},      {"\\\\srv\\", kUncWithoutShare}, {"C:", kPathNotAbsolute},
      {"Plans\\a.dwg", kPathNotAbsolute}, {"\\a.dwg", kPathNotAbsolute},   {"1:\\a.dwg", kPathNotAbsolute},
      {"\\\\?\\unc\\srv\\share", kPathNotAbsolute},
  };
  for (const auto& c : cases) EXPECT_EQ(failure("autocad", "path", c.in), c.error) << c.in;
}

TEST(DocumentIdentity, SameDocumentSameKey) {
  auto base = key("autocad", "path", "c:\\work\\plans\\a.dwg");
  EXPECT_EQ(key("autocad", "path", "C:/Work//Plans/./A.DWG"), base);
  // Platform and kind are trimmed and case-folded like the locator.
  EXPECT_EQ(key("  AutoCAD ", " PATH ", "  C:/Work/Plans/A.DWG  "), base);
  EXPECT_EQ(key("autocad", "path", "\\\\?\\C:\\work\\plans\\a.dwg"), base);
  EXPECT_EQ(key("rhino", "path", "\\\\?\\UNC\\Server\\Share\\x.dwg"), key("rhino", "path", "//server/share/x.dwg"));
  // The platform is part of the key, so one path opened in two programs gives two documents.
  EXPECT_NE(key("zwcad", "path", "c:\\work\\plans\\a.dwg"), base);

  EXPECT_EQ(key("revit", "native", "ABC-Doc"), key("revit", "native", "abc-doc"));
  EXPECT_NE(key("revit", "native", "abc-doc"), key("revit", "runtime", "abc-doc"));
}

TEST(DocumentIdentity, KeyIsDigestOfZeroSeparatedParts) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zeros, where a plain C string would end at the first. A part
  // starting with an octal digit could not follow \0 directly, as the digit would join the escape.
  auto text = "software-document:v1\0sketchup\0native\0doc-7"s;
  auto k = key(" SketchUp", "native", " DOC-7 ");
  EXPECT_EQ(k, crypto::sha256_hex(text));
  ASSERT_EQ(k.size(), 64u);
  for (char c : k) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(DocumentIdentity, RefusalsInCheckOrder) {
  struct Case {
    const char* platform;
    const char* kind;
    std::string locator;
    std::string_view error;
  };
  // Checks run platform, kind, locator: the "acad" row is wrong in all three and reports the
  // platform. The long path is 3 + 4094 = 4097 characters, one over the limit, though it is
  // absolute. The U+0085 literal is split because "b" is a hex digit and would join the escape
  // before it.
  const Case cases[] = {
      {"", "path", "relative", kUnsupportedPlatform},
      {"acad", "file", "", kUnsupportedPlatform},
      {"autocad", "file", "", kUnsupportedLocator},
      {"autocad", "", "x", kUnsupportedLocator},
      {"autocad", "native", "   ", kInvalidLocator},
      {"autocad", "path", "relative", kPathNotAbsolute},
      {"autocad", "native", "a\tb", kInvalidLocator},
      {"autocad", "runtime", "a\nb", kInvalidLocator},
      {"autocad", "native", "a\xc2\x85" "b", kInvalidLocator},  // U+0085 is a control
      {"autocad", "native", std::string(4097, 'x'), kInvalidLocator},
      {"autocad", "path", "C:\\" + std::string(4094, 'x'), kInvalidLocator},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.platform, c.kind, c.locator), c.error) << c.platform << "/" << c.kind;
}

TEST(DocumentIdentity, LocatorLengthCountsCodePointsAfterTrim) {
  key("autocad", "native", std::string(4096, 'x'));
  // 4100 characters come in and 4096 remain after the trim, so this passes.
  key("autocad", "native", "  " + std::string(4096, 'x') + "\t ");
  std::string hangul;
  for (int i = 0; i < 4096; ++i) hangul += "\xea\xb0\x80";  // 가, three bytes
  // 4096 characters here are 12288 bytes; a limit counted in bytes would refuse them.
  key("autocad", "native", hangul);
  EXPECT_EQ(failure("autocad", "native", hangul + "\xea\xb0\x80"), kInvalidLocator);
}

TEST(DocumentIdentity, ChooseTakesFirstAcceptedKind) {
  using O = std::optional<std::string>;
  struct Case {
    O id, path, runtime;
    std::optional<std::string> kind;
  };
  // A refused locator falls through to the next kind, just like an absent one: a blank id and a
  // relative path leave the runtime id.
  const Case cases[] = {
      {"doc-1", "C:\\a.dwg", "rt-1", "native"},
      {std::nullopt, "C:\\a.dwg", "rt-1", "path"},
      {std::nullopt, "plans\\a.dwg", "rt-1", "runtime"},
      {"  ", "plans\\a.dwg", "rt-1", "runtime"},
      {std::nullopt, "plans\\a.dwg", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = choose_software_document_identity("autocad", c.id, c.path, c.runtime);
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    // Picks the input that the expected kind names, so the chosen key can be compared with one
    // built directly from it.
    const std::string& loc = *c.kind == "native" ? *c.id : *c.kind == "path" ? *c.path : *c.runtime;
    EXPECT_EQ(got->key, key("autocad", *c.kind, loc));
  }
  EXPECT_FALSE(choose_software_document_identity("acad", std::string("doc"), std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace vq::cad
