/*
 * Checks the rules for shared-project input at two levels. The first tests call the checking
 * functions directly, with checked() turning a failure into "ERR:" text so that good and bad
 * inputs fit in one table. The SharingCommands tests pass arguments through the commands on the
 * fake back end, where the recorded requests show whether anything was sent. They sign in first,
 * and clear the record before the parts that count requests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

#include "workshare/sharing.hpp"
#include "workshare/workshare_fixture.hpp"
#include "support/error_text.hpp"
#include "support/repeat_text.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using namespace workshare;

using test::kInf;

using test::repeat;

// The checked text, or "ERR:" and the failure text.
std::string checked(const std::function<std::string()>& check) { return test::value_or_error(check); }

TEST(Sharing, InviteEmail) {
  constexpr std::string_view kBad = "ERR:이메일 형식이 올바르지 않습니다";
  // 314 letters and the six characters of "@b.com" make 320, the longest address accepted here;
  // the same address with one more "a" is refused.
  const std::string at_320 = repeat("a", 314) + "@b.com";
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  Kim@Example.COM ", "kim@example.com"},
      {"ÉLÈVE@École.FR", "ÉlÈve@École.fr"},
      {"kim.example.com", std::string(kBad)},
      {"@a.b", std::string(kBad)},
      {"a@", std::string(kBad)},
      {"a.b@c", std::string(kBad)},
      {"a@.b", "a@.b"},
      {"a@b@c.d", "a@b@c.d"},
      {"a b@c.d", std::string(kBad)},
      {"a\tb@c.d", std::string(kBad)},
      {"a\u00a0b@c.d", std::string(kBad)},
      {"a\x01@c.d", std::string(kBad)},
      {"\u00a0\t a@c.d \t\u00a0", "a@c.d"},
      {at_320, at_320},
      {"a" + at_320, std::string(kBad)},
      {" \t\u3000", std::string(kBad)},
  };
  for (const auto& c : cases) EXPECT_EQ(checked([&] { return normalize_invite_email(c.in); }), c.want) << c.in;
}

TEST(Sharing, RolesTokensQuestionsAndTimeZones) {
  for (std::string role : {"admin", "editor", "viewer"}) EXPECT_EQ(parse_member_role(role), role);
  // Roles must match exactly: neither case nor outer blanks are forgiven, unlike in the email
  // check.
  for (std::string role : {"Admin", "ADMIN", " admin", "admin ", "owner", ""})
    EXPECT_EQ(checked([&] { return parse_member_role(role); }), "ERR:지원하지 않는 멤버 권한입니다") << role;

  EXPECT_EQ(validate_invitation_token(repeat("a", 128)), repeat("a", 128));
  EXPECT_EQ(validate_invitation_token("\t aZ-9_ \n"), "aZ-9_");
  // The vector type is spelled out because a bare braced list that mixes repeat() results with
  // literals has no single element type to deduce.
  for (std::string token : std::vector<std::string>{repeat("a", 129), "a.b", "a/b", "   ", "", "토큰"})
    EXPECT_EQ(checked([&] { return validate_invitation_token(token); }), "ERR:초대 토큰 형식이 올바르지 않습니다")
        << token;

  // "가" takes three bytes in UTF-8, so this 1500-byte question passes only because the limit of
  // 500 counts characters.
  EXPECT_EQ(normalize_project_question(repeat("가", 500)), repeat("가", 500));
  EXPECT_EQ(normalize_project_question(" \n두 층의\n 면적? \n"), "두 층의\n 면적?");
  for (std::string q : std::vector<std::string>{repeat("가", 501), " \n\t"})
    EXPECT_EQ(checked([&] { return normalize_project_question(q); }), "ERR:질문은 1~500자여야 합니다");

  using Zone = std::optional<std::string>;
  // An unusable time zone is dropped, not refused. The length is taken after trimming: 64 letters
  // between a space and a tab pass, while 65 letters give no zone.
  const std::vector<std::pair<Zone, Zone>> zones = {
      {std::nullopt, std::nullopt},   {"", std::nullopt},
      {"   ", std::nullopt},          {repeat("z", 65), std::nullopt},
      {" " + repeat("z", 64) + "\t", repeat("z", 64)}, {"Asia/Seoul", "Asia/Seoul"},
  };
  for (const auto& [in, want] : zones) EXPECT_EQ(normalize_question_timezone(in), want) << in.value_or("(none)");
}

TEST(Sharing, PresenceCursor) {
  auto cursor = [](CursorArgs a) { return checked([&] { return json::write(build_presence_cursor(a)); }); };
  EXPECT_EQ(cursor({1, 2}), R"({"x":1.0,"y":2.0})");
  // The third value is unset, and its field is left out of the JSON instead of being written as
  // null.
  EXPECT_EQ(cursor({1, 2, std::nullopt, 3, 0.5, true}), R"({"x":1.0,"y":2.0,"viewY":3.0,"viewZoom":0.5,"summon":true})");
  for (auto a : {CursorArgs{kInf, 0}, CursorArgs{0, std::nan("")}, CursorArgs{0, 0, -kInf},
                 CursorArgs{0, 0, std::nullopt, std::nullopt, kInf}})
    EXPECT_EQ(cursor(a), "ERR:커서 좌표가 올바르지 않습니다");
}

class SharingCommands : public test::WorkshareFixture {};

TEST_F(SharingCommands, ChecksComeInOrderAndNothingIsSent) {
  sign_in();
  backend.clear_requests();
  struct Case {
    std::string command;
    json::object args;
    std::string want;
  };
  // Several rows break two rules at once to pin which check speaks first: the email before the
  // role, and the ids before the role, the question or the coordinates. A diff payload must be an
  // object, so an array, a string and null are all refused.
  const std::vector<Case> cases = {
      {"workshare_member_invite", {{"projectId", "p1"}, {"email", "nope"}, {"role", "Admin"}},
       "이메일 형식이 올바르지 않습니다"},
      {"workshare_member_invite", {{"projectId", "p1"}, {"email", "a@b.c"}, {"role", "ADMIN"}},
       "지원하지 않는 멤버 권한입니다"},
      {"workshare_member_role_update", {{"projectId", "p1"}, {"memberId", "m1"}, {"role", " admin"}},
       "지원하지 않는 멤버 권한입니다"},
      {"workshare_member_role_update", {{"projectId", "p1"}, {"memberId", "m/1"}, {"role", "x"}}, "invalid project id"},
      {"workshare_invitation_accept", {{"token", "a.b"}}, "초대 토큰 형식이 올바르지 않습니다"},
      {"workshare_project_ask", {{"projectId", "p.1"}, {"question", ""}}, "invalid project id"},
      {"workshare_project_ask", {{"projectId", "p1"}, {"question", repeat("가", 501)}}, "질문은 1~500자여야 합니다"},
      {"workshare_diff_summary", {{"projectId", "p1"}, {"payload", json::array{}}}, "요약 입력 형식이 올바르지 않습니다"},
      {"workshare_diff_summary", {{"projectId", "p1"}, {"payload", "x"}}, "요약 입력 형식이 올바르지 않습니다"},
      {"workshare_diff_summary", {{"projectId", "p1"}, {"payload", nullptr}}, "요약 입력 형식이 올바르지 않습니다"},
      {"workshare_cursor_update", {{"projectId", "p 1"}, {"x", kInf}, {"y", 0}}, "invalid project id"},
      {"workshare_cursor_update", {{"projectId", "p1"}, {"x", 0}, {"y", 0}, {"viewZoom", kInf}},
       "커서 좌표가 올바르지 않습니다"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), "ERR:" + c.want) << c.command;
  EXPECT_TRUE(backend.requests().empty());

  // An empty object is still an object: it passes the check and is sent on as "{}".
  backend.route("POST", "/send-mode/projects/p1/diff-summary", FakeResponse::json(200, json::object{{"ok", true}}));
  EXPECT_EQ(call("workshare_diff_summary", {{"projectId", "p1"}, {"payload", json::object{}}}), R"({"ok":true})");
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].body, "{}");
  // A limit below zero, beyond 32 bits or with a fraction is the dispatcher's argument error.
  backend.clear_requests();
  for (json::value bad : {json::value(-1), json::value(4294967296LL), json::value(1.5)}) {
    auto got = call("workshare_activities", {{"projectId", "p1"}, {"limit", bad}});
    EXPECT_TRUE(got.starts_with("ERR:") && got.find("limit") != std::string::npos) << got;
  }
  EXPECT_TRUE(backend.requests().empty());
}

// The one real time-out: the cursor gives up after 5 seconds.
TEST_F(SharingCommands, CursorGivesUpAfterFiveSeconds) {
  sign_in();
  auto slow = FakeResponse::json(200, json::object{});
  // One second beyond the limit, so a cursor call that kept waiting would get the 200 answer and
  // fail the check below.
  slow.delay = 6s;
  backend.route("POST", "/send-mode/projects/p1/presence/cursor", slow);
  auto got = call("workshare_cursor_update", {{"projectId", "p1"}, {"x", 1}, {"y", 2}});
  EXPECT_TRUE(got.starts_with("ERR:백엔드 연결 실패: ")) << got;
}

}  // namespace
}  // namespace vq
