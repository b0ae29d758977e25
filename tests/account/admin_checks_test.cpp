// The administrator console's input checks, one table per check.
#include <gtest/gtest.h>

#include "account/admin_checks.hpp"
#include "support/error_text.hpp"

namespace vq {
namespace {

using account::clean_admin_search;
using test::value_or_error;

// An optional value as text: "(none)" for absent or null.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "(none)"; }

TEST(AdminChecks, PathId) {
  // 64 + 63 + 1 = 128 characters, the longest id accepted; the row that adds "x" makes 129 and is
  // refused.
  const std::string ok128 = std::string(64, 'a') + std::string(63, 'Z') + "9";
  std::string korean128, encoded128;
  // Each letter is 3 bytes in UTF-8 and 9 characters once encoded, so the accepted result is 1152
  // long. The limit of 128 therefore counts characters before encoding, not bytes.
  for (int i = 0; i < 128; ++i) korean128 += "가", encoded128 += "%EA%B0%80";
  struct Case {
    std::string value;
    std::string want;
  };
  // Outer blanks are trimmed before anything else is judged. A percent sign in the id is itself
  // encoded, so "a%3Ab" becomes "a%253Ab" and cannot be confused with "a:b". Only "." and ".." are
  // refused as dot segments; "..." passes.
  const std::vector<Case> cases = {
      {" user:42 ", "user%3A42"},
      {"a-b.c_d", "a-b.c_d"},
      {"a:b:c", "a%3Ab%3Ac"},
      {ok128, ok128},
      {ok128 + "x", "ERR:사용자 ID 형식이 올바르지 않습니다"},
      {"", "ERR:사용자 ID가 비어 있습니다"},
      {" \t\n ", "ERR:사용자 ID가 비어 있습니다"},
      // Any other character is percent-encoded: the id stays one segment.
      {"auth0|5f3a", "auth0%7C5f3a"},
      {"a/b", "a%2Fb"},
      {"u1/../admin", "u1%2F..%2Fadmin"},
      {"a b", "a%20b"},
      {"a%3Ab", "a%253Ab"},
      {"a?b#c", "a%3Fb%23c"},
      {"사용자", "%EC%82%AC%EC%9A%A9%EC%9E%90"},
      {"...", "..."},
      {korean128, encoded128},
      {korean128 + "가", "ERR:사용자 ID 형식이 올바르지 않습니다"},
      // Dot segments would be resolved away; controls are no id.
      {" . ", "ERR:사용자 ID 형식이 올바르지 않습니다"},
      {"..", "ERR:사용자 ID 형식이 올바르지 않습니다"},
      {"a\tb", "ERR:사용자 ID 형식이 올바르지 않습니다"},
      {"a\x7f", "ERR:사용자 ID 형식이 올바르지 않습니다"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_or_error([&] { return account::encode_admin_path_id(c.value, "사용자 ID"); }), c.want) << c.value;
  // The label takes "가" whatever its last letter.
  EXPECT_EQ(value_or_error([] { return account::encode_admin_path_id(" ", "쿠폰 ID"); }), "ERR:쿠폰 ID가 비어 있습니다");
}

TEST(AdminChecks, Filter) {
  struct Case {
    std::optional<std::string> value;
    std::size_t max;
    std::string want;
  };
  // The length is measured after trimming, so 32 letters between blanks pass, and a value of 33 is
  // refused rather than cut. Letter case is kept. Absent, empty and blank values all mean no
  // filter.
  const std::vector<Case> cases = {
      {std::nullopt, 32, "(none)"},
      {"", 32, "(none)"},
      {"   ", 32, "(none)"},
      {" open ", 32, "open"},
      {"In_Progress", 32, "In_Progress"},
      {"in progress", 32, "ERR:상태 형식이 올바르지 않습니다"},
      {std::string(32, 'x'), 32, std::string(32, 'x')},
      {std::string(33, 'x'), 32, "ERR:상태 형식이 올바르지 않습니다"},
      {" " + std::string(32, 'x') + " ", 32, std::string(32, 'x')},
      {"autocad:2025", 64, "autocad:2025"},
      {"대기", 32, "ERR:상태 형식이 올바르지 않습니다"},
      {"a,b", 32, "ERR:상태 형식이 올바르지 않습니다"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_or_error([&] { return opt(account::validate_admin_filter(c.value, c.max, "상태")); }), c.want)
        << opt(c.value);
}

TEST(AdminChecks, Search) {
  const std::string letters120(120, 'k');
  struct Case {
    std::optional<std::string> value;
    std::size_t max;
    std::string want;
  };
  // The rows fix the order of the steps. Controls go first: a newline before 120 letters costs
  // none of them. The cut comes next and the trim last: one blank plus 70 letters at a limit of 64
  // leaves 63, and 120 blanks before "abc" leave nothing. The literal with control characters is
  // split because a hex escape would otherwise swallow the b or c after it.
  const std::vector<Case> cases = {
      {std::nullopt, 120, "(none)"},
      {"", 120, "(none)"},
      {" kim lee&co ", 120, "kim lee&co"},
      {std::string(130, 'k'), 120, letters120},
      {"\n" + letters120, 120, letters120},
      {"a\x01" "b\x7f" "c\u0085d", 120, "abcd"},
      {std::string(120, ' ') + "abc", 120, "(none)"},
      {" " + std::string(70, 'm'), 64, std::string(63, 'm')},
      // Counted in characters, not bytes.
      {"전기 설비", 3, "전기"},
      {"\t\t", 120, "(none)"},
  };
  // Called without value_or_error, because this check shortens and cleans but is not expected to
  // refuse; a throw would fail the test.
  for (const auto& c : cases)
    EXPECT_EQ(opt(clean_admin_search(c.value, c.max)), c.want) << opt(c.value);
}

TEST(AdminChecks, TextField) {
  const std::string refused = "ERR:지급 사유 형식이 올바르지 않습니다";
  struct Case {
    std::string value;  // JSON text
    std::size_t max;
    bool empty_allowed;
    std::string want;
  };
  // Values are JSON text, so wrong types can be tried as well. Allowing empty covers only strings:
  // null is still refused. Controls inside the text are refused, not removed, and 81 characters
  // against a limit of 80 are refused, not cut.
  const std::vector<Case> cases = {
      {R"("  환불 요청 처리 ")", 500, false, "환불 요청 처리"},
      {R"("")", 500, true, ""},
      {R"("   ")", 500, true, ""},
      {R"("")", 500, false, refused},
      {R"(" \n ")", 500, false, refused},
      {"null", 500, true, refused},
      {"7", 500, true, refused},
      {R"(["a"])", 500, true, refused},
      {"\"" + std::string(80, 'a') + "\"", 80, false, std::string(80, 'a')},
      {"\"가" + std::string(80, 'a') + "\"", 80, false, refused},
      {R"("한 줄\n두 줄")", 500, false, refused},
      {R"("tab\tinside")", 500, false, refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_or_error([&] {
                return account::validate_admin_text_field(json::parse(c.value), "지급 사유", c.max, c.empty_allowed);
              }),
              c.want)
        << c.value;
}

TEST(AdminChecks, TimeText) {
  const std::string refused = "ERR:startsAt 형식이 올바르지 않습니다";
  struct Case {
    std::string value;  // JSON text
    std::string want;
  };
  // The text is not read as a date, so "내일 아침" passes; only its type, its length (40 passes, 41
  // does not) and control characters are judged. Blank text becomes null. The wanted values keep
  // their quotes because the result is compared as written JSON.
  const std::vector<Case> cases = {
      {R"(" 2026-01-31T09:00:00+09:00 ")", R"("2026-01-31T09:00:00+09:00")"},
      {R"("내일 아침")", R"("내일 아침")"},
      {"null", "null"},
      {R"("")", "null"},
      {R"("    ")", "null"},
      {"\"" + std::string(40, '1') + "\"", "\"" + std::string(40, '1') + "\""},
      {"\"" + std::string(41, '1') + "\"", refused},
      {R"("2026-01-31\t09:00")", refused},
      {"20260131", refused},
      {"true", refused},
      {"{}", refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_or_error([&] { return json::write(account::validate_admin_time_text(json::parse(c.value), "startsAt")); }),
              c.want)
        << c.value;
}

// An absent count takes the default, 30 here, and a given one is held within 1 to the maximum, so
// 0 becomes 1 and 366 becomes 365. An offset starts at 0 and stops at 100000.
TEST(AdminChecks, PagingNumbers) {
  EXPECT_EQ(account::admin_count(std::nullopt, 30, 365), 30u);
  EXPECT_EQ(account::admin_count(0u, 30, 365), 1u);
  EXPECT_EQ(account::admin_count(365u, 30, 365), 365u);
  EXPECT_EQ(account::admin_count(366u, 30, 365), 365u);
  EXPECT_EQ(account::admin_count(4294967295u, 30, 365), 365u);
  EXPECT_EQ(account::admin_offset(std::nullopt), 0u);
  EXPECT_EQ(account::admin_offset(100000u), 100000u);
  EXPECT_EQ(account::admin_offset(100001u), 100000u);
}

}  // namespace
}  // namespace vq
