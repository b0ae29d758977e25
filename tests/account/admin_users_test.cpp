// The user, grant and notification commands of the administrator console.
#include "account/admin_users.hpp"
#include "auth/auth_fixture.hpp"
#include "support/error_text.hpp"

namespace vq {
namespace {

using test::FakeResponse;

// Runs one validator on JSON text and returns the body it would send, or "ERR:" and the refusal.
// Input is given as text because the details matter to the validators: key order decides which
// fault is reported, and 5 and 5.0 are different kinds of number.
template <typename F>
std::string body_or_error(F&& check, std::string_view input) {
  return test::value_or_error([&] { return json::write(check(json::parse(input))); });
}

TEST(AdminGrantInput, Table) {
  // A valid reason without its closing brace, to be spliced into the rows about the resource and
  // the amount. Without it those rows would stop at the missing reason.
  const std::string reason = R"("reason":"환불 보상")";
  struct Case {
    std::string input;
    std::string want;
  };
  // Keys are checked in the order they appear and the first fault wins: bonus before a zero amount
  // names bonus, and the reverse order names the amount. Missing keys are then reported as
  // resourceType, amount, reason. An amount has its own range, which 1000000001 breaks with no
  // resource named, and a lower cap for each resource. The two-syllable reason is six bytes long
  // and still too short, so characters are counted. A null validityDays is dropped, while a blank
  // expiresAt is kept as null.
  const std::vector<Case> cases = {
      {R"({"resourceType":" render_pages ","amount":5,"reason":"보상 지급"})",
       R"({"resourceType":"render_pages","amount":5,"reason":"보상 지급"})"},
      {R"({"note":"","reason":" 오류 보상 ","validityDays":null,"amount":5,"expiresAt":" ","resourceType":"render_coins"})",
       R"({"note":"","reason":"오류 보상","amount":5,"expiresAt":null,"resourceType":"render_coins"})"},
      {R"({"resourceType":"Render_Pages","amount":5,)" + reason + "}",
       "ERR:지급 자원은 render_pages, render_coins, workshare_storage_gb만 가능합니다"},
      {R"({"resourceType":3,"amount":5,)" + reason + "}", "ERR:지급 자원 형식이 올바르지 않습니다"},
      {R"({"resourceType":null})", "ERR:지급 자원 형식이 올바르지 않습니다"},
      {R"({"amount":0})", "ERR:지급량 범위가 올바르지 않습니다"},
      {R"({"amount":-3})", "ERR:지급량 범위가 올바르지 않습니다"},
      {R"({"amount":1000000001})", "ERR:지급량 범위가 올바르지 않습니다"},
      {R"({"amount":5.0})", "ERR:지급량 형식이 올바르지 않습니다"},
      {R"({"amount":"5"})", "ERR:지급량 형식이 올바르지 않습니다"},
      {R"({"amount":null})", "ERR:지급량 형식이 올바르지 않습니다"},
      {R"({"resourceType":"workshare_storage_gb","amount":100000,)" + reason + "}",
       R"({"resourceType":"workshare_storage_gb","amount":100000,)" + reason + "}"},
      {R"({"resourceType":"workshare_storage_gb","amount":100001,)" + reason + "}", "ERR:직접 지급량이 허용 범위를 초과했습니다"},
      {R"({"resourceType":"render_coins","amount":100000000,)" + reason + "}",
       R"({"resourceType":"render_coins","amount":100000000,)" + reason + "}"},
      {R"({"resourceType":"render_coins","amount":100000001,)" + reason + "}", "ERR:직접 지급량이 허용 범위를 초과했습니다"},
      {R"({"resourceType":"render_pages","amount":1000000,)" + reason + "}",
       R"({"resourceType":"render_pages","amount":1000000,)" + reason + "}"},
      {R"({"resourceType":"render_pages","amount":1000001,)" + reason + "}", "ERR:직접 지급량이 허용 범위를 초과했습니다"},
      // The cap is checked after every key, so a later fault comes first.
      {R"({"resourceType":"render_pages","amount":1000001,"reason":"아"})", "ERR:지급 사유는 3자 이상이어야 합니다"},
      {R"({"validityDays":0})", "ERR:유효일수 범위가 올바르지 않습니다"},
      {R"({"validityDays":3651})", "ERR:유효일수 범위가 올바르지 않습니다"},
      {R"({"resourceType":"render_pages","amount":1,"validityDays":3650,)" + reason + "}",
       R"({"resourceType":"render_pages","amount":1,"validityDays":3650,)" + reason + "}"},
      {R"({"reason":"보상"})", "ERR:지급 사유는 3자 이상이어야 합니다"},
      {R"({"reason":"   "})", "ERR:지급 사유 형식이 올바르지 않습니다"},
      {R"({"reason":null})", "ERR:지급 사유 형식이 올바르지 않습니다"},
      {R"({"note":null})", "ERR:운영 메모 형식이 올바르지 않습니다"},
      {R"({"expiresAt":7})", "ERR:expiresAt 형식이 올바르지 않습니다"},
      {R"({"bonus":1,"amount":0})", "ERR:허용되지 않은 직접 지급 입력 항목입니다: bonus"},
      {R"({"amount":0,"bonus":1})", "ERR:지급량 범위가 올바르지 않습니다"},
      {R"({"resourceType":"render_pages","amount":5})", "ERR:직접 지급에는 reason 값이 필요합니다"},
      {R"({"resourceType":"render_pages"})", "ERR:직접 지급에는 amount 값이 필요합니다"},
      {"{}", "ERR:직접 지급에는 resourceType 값이 필요합니다"},
      {"[]", "ERR:직접 지급 입력 형식이 올바르지 않습니다"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_or_error(account::validate_grant_input, c.input), c.want) << c.input;
}

TEST(AdminGrantInput, RevokeAndNotification) {
  // Exactly the longest message allowed. The row that appends one more "m" is refused.
  const std::string m1000(1000, 'm');
  struct Case {
    // Picks the validator: true for a user notification, false for a grant revocation.
    bool notice;
    std::string input;
    std::string want;
  };
  // Optional texts are dropped when blank, so a revocation with a blank reason becomes "{}", but a
  // null is refused. A required message may not be blank. The \n and \t in these raw strings are
  // JSON escapes that the parser turns into real characters: inside a message they stay, at its
  // ends they are trimmed. U+0085 is there because it is a control character above the ASCII
  // range, two bytes in UTF-8, which a check for bytes below 0x20 would miss.
  const std::vector<Case> cases = {
      {false, "{}", "{}"},
      {false, R"({"reason":"   "})", "{}"},
      {false, R"({"reason":" 중복 지급 "})", R"({"reason":"중복 지급"})"},
      {false, R"({"note":"x"})", "ERR:허용되지 않은 지급 회수 입력 항목입니다: note"},
      {false, R"({"reason":null})", "ERR:회수 사유 형식이 올바르지 않습니다"},
      {false, "null", "ERR:지급 회수 입력 형식이 올바르지 않습니다"},
      {true, R"({"title":" ","message":"  첫 줄\n\t둘째 줄\r\n  "})", R"({"message":"첫 줄\n\t둘째 줄"})"},
      {true, R"({"message":"안내","title":" 점검 "})", R"({"message":"안내","title":"점검"})"},
      {true, R"({"message":"a\u0007b"})", "ERR:알림 내용 형식이 올바르지 않습니다"},
      {true, R"({"message":"a\u0085b"})", "ERR:알림 내용 형식이 올바르지 않습니다"},
      {true, R"({"message":")" + m1000 + "\"}", R"({"message":")" + m1000 + "\"}"},
      {true, R"({"message":")" + m1000 + "m\"}", "ERR:알림 내용 형식이 올바르지 않습니다"},
      {true, R"({"message":"  "})", "ERR:알림 내용 형식이 올바르지 않습니다"},
      {true, R"({"message":3})", "ERR:알림 내용 형식이 올바르지 않습니다"},
      {true, R"({"title":"점검"})", "ERR:사용자 알림에는 message 값이 필요합니다"},
      {true, R"({"title":")" + std::string(81, 't') + R"(","message":"x"})", "ERR:알림 제목 형식이 올바르지 않습니다"},
      {true, R"({"link":"x","message":"x"})", "ERR:허용되지 않은 사용자 알림 입력 항목입니다: link"},
      {true, "[]", "ERR:사용자 알림 입력 형식이 올바르지 않습니다"},
  };
  for (const auto& c : cases) {
    auto got = c.notice ? body_or_error(account::validate_user_notification_input, c.input)
                        : body_or_error(account::validate_grant_revoke_input, c.input);
    EXPECT_EQ(got, c.want) << c.input;
  }
}

// Runs the commands by name against wildcard routes, so that a test can use any id and read back
// how it was encoded in the target.
struct AdminUsers : test::AuthFixture {
  // The reads share one reply, so it is the target in the result that tells them apart. The three
  // writes each answer in a different way: a record, a 204, and a 200 with an empty body.
  AdminUsers() {
    for (auto path : {"/admin/users", "/admin/users/*", "/admin/users/*/activity", "/admin/users/*/storage",
                      "/admin/users/*/coupons", "/admin/users/*/grants"})
      backend.route("GET", path, FakeResponse::json(200, json::object{{"ok", true}}));
    backend.route("POST", "/admin/users/*/grants", FakeResponse::json(201, json::object{{"id", "g1"}}));
    backend.route("PATCH", "/admin/grants/*/revoke", FakeResponse::empty(204));
    // An empty 200 has to count as success for a notification, just as the 204 does for a
    // revocation. Both come back as null.
    backend.route("POST", "/admin/users/*/notifications", FakeResponse::text(200, ""));
  }
  // Puts the whole exchange into one line, such as "PATCH /admin/grants/g%3A1/revoke {} => null",
  // so that a row checks method, target, body and returned value together. For a refusal it also
  // checks that nothing was sent.
  std::string sent(std::string_view command, json::object args) {
    backend.clear_requests();
    auto r = invoke(command, std::move(args));
    auto all = backend.requests();
    if (!r.ok) {
      EXPECT_TRUE(all.empty()) << r.error;
      return "ERR:" + r.error;
    }
    // A wrong number of requests is returned as text. The comparison in the caller then fails with
    // the count in view, and all[0] is not touched when the list is empty.
    if (all.size() != 1u) return "requests: " + std::to_string(all.size());
    // The body is left out only when it is truly empty, as for a GET. An empty JSON object is
    // still two bytes and shows up as "{}".
    return all[0].method + " " + all[0].target + (all[0].body.empty() ? "" : " " + all[0].body) + " => " +
           json::write(r.value);
  }
};

TEST_F(AdminUsers, Requests) {
  sign_in();
  // Has its keys in the order in which the expected body is written below, since the validator
  // keeps the order it is given.
  const json::object grant{{"resourceType", "render_pages"}, {"amount", 5}, {"reason", "오류 보상"}};
  const std::string ok = R"( => {"ok":true})";
  struct Case {
    std::string command;
    json::object args;
    std::string want;
  };
  // An id is trimmed and then encoded as a single path segment. The slashes in "u1/../../coupons"
  // become %2F, so it cannot climb to another path. Dots are not changed by the encoding, which is
  // why a bare ".." has to be refused. Limits are clamped per command: 500 becomes 100 for the
  // user list, and 1000 becomes 200 for the activity. Where both id and input are bad, the error
  // names the id.
  const std::vector<Case> cases = {
      {"admin_users", {}, "GET /admin/users?limit=40&offset=0" + ok},
      {"admin_users", {{"search", " 김\n철수 "}, {"offset", 250000}, {"limit", 500}},
       "GET /admin/users?limit=100&offset=100000&search=%EA%B9%80%EC%B2%A0%EC%88%98" + ok},
      {"admin_users", {{"limit", 0}, {"search", "  "}}, "GET /admin/users?limit=1&offset=0" + ok},
      {"admin_user_detail", {{"userId", " user:42 "}}, "GET /admin/users/user%3A42" + ok},
      {"admin_user_activity", {{"userId", "u1"}}, "GET /admin/users/u1/activity?limit=80" + ok},
      {"admin_user_activity", {{"userId", "u1"}, {"limit", 0}}, "GET /admin/users/u1/activity?limit=1" + ok},
      {"admin_user_activity", {{"userId", "u1"}, {"limit", 1000}}, "GET /admin/users/u1/activity?limit=200" + ok},
      {"admin_user_storage", {{"userId", "u1"}}, "GET /admin/users/u1/storage" + ok},
      {"admin_user_coupons", {{"userId", "u1"}}, "GET /admin/users/u1/coupons" + ok},
      {"admin_user_grants", {{"userId", "u1"}}, "GET /admin/users/u1/grants" + ok},
      {"admin_user_grants", {{"userId", "u1/../../coupons"}}, "GET /admin/users/u1%2F..%2F..%2Fcoupons/grants" + ok},
      {"admin_user_detail", {{"userId", "auth0|u1"}}, "GET /admin/users/auth0%7Cu1" + ok},
      {"admin_user_detail", {{"userId", ".."}}, "ERR:사용자 ID 형식이 올바르지 않습니다"},
      {"admin_user_detail", {{"userId", ""}}, "ERR:사용자 ID가 비어 있습니다"},
      {"admin_user_grant_create", {{"userId", "u1"}, {"input", grant}},
       R"(POST /admin/users/u1/grants {"resourceType":"render_pages","amount":5,"reason":"오류 보상"} => {"id":"g1"})"},
      // The id is checked before the input.
      {"admin_user_grant_create", {{"userId", "a\tb"}, {"input", json::array{}}}, "ERR:사용자 ID 형식이 올바르지 않습니다"},
      {"admin_user_grant_create", {{"userId", "u1"}, {"input", json::object{{"amount", 0}}}},
       "ERR:지급량 범위가 올바르지 않습니다"},
      {"admin_entitlement_grant_revoke", {{"grantId", "g:1"}, {"input", json::object{}}},
       "PATCH /admin/grants/g%3A1/revoke {} => null"},
      {"admin_entitlement_grant_revoke", {{"grantId", "g1"}, {"input", json::object{{"reason", "중복"}}}},
       R"(PATCH /admin/grants/g1/revoke {"reason":"중복"} => null)"},
      {"admin_entitlement_grant_revoke", {{"grantId", " "}, {"input", nullptr}}, "ERR:지급 ID가 비어 있습니다"},
      {"admin_user_notification_send", {{"userId", "u1"}, {"input", json::object{{"title", ""}, {"message", "점검 안내"}}}},
       R"(POST /admin/users/u1/notifications {"message":"점검 안내"} => null)"},
      {"admin_user_notification_send", {{"userId", "u1"}, {"input", json::object{}}},
       "ERR:사용자 알림에는 message 값이 필요합니다"},
  };
  for (const auto& c : cases) EXPECT_EQ(sent(c.command, c.args), c.want) << c.command << " " << json::write(c.args);
  // Wrong types and absent arguments fail in the argument reader, before the command's own checks.
  // A missing input is such a case, but an input given as null is not: in the table above it gets
  // as far as the check of the grant id.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json::object>>{
           {"admin_users", {{"limit", -1}}},
           {"admin_user_detail", {{"userId", 42}}},
           {"admin_user_grant_create", {{"userId", "u1"}}},
           {"admin_entitlement_grant_revoke", {{"input", json::object{}}}}}) {
    auto got = sent(name, args);
    EXPECT_TRUE(got.starts_with("ERR:invalid args")) << name << " " << got;
  }
}

TEST_F(AdminUsers, Replies) {
  sign_in();
  // Takes the place of the constructor's 201 with a record. A grant must come back with its
  // record, so the success status alone is not enough.
  backend.route("POST", "/admin/users/*/grants", FakeResponse::empty(201));
  auto r = invoke("admin_user_grant_create",
                  {{"userId", "u1"},
                   {"input", json::object{{"resourceType", "render_pages"}, {"amount", 5}, {"reason", "오류 보상"}}}});
  EXPECT_TRUE(r.error.starts_with("관리자 직접 지급 응답 파싱 실패: ")) << r.error;
  backend.route("PATCH", "/admin/grants/*/revoke", FakeResponse::json(409, json::object{{"error", "already revoked"}}));
  // The input is a valid empty object, so the refusal can come only from the back end. Its body is
  // quoted whole after the status.
  EXPECT_EQ(invoke("admin_entitlement_grant_revoke", {{"grantId", "g1"}, {"input", json::object{}}}).error,
            R"(관리자 직접 지급 회수 실패 (HTTP 409) - {"error":"already revoked"})");
  backend.route("GET", "/admin/users/*", FakeResponse::json(403, json::object{{"error", "admin only"}}));
  EXPECT_EQ(invoke("admin_user_detail", {{"userId", "u1"}}).error,
            R"(관리자 사용자 상세 조회 실패 (HTTP 403) - {"error":"admin only"})");
}

TEST_F(AdminUsers, SignedOut) {
  EXPECT_EQ(sent("admin_users", {}), "ERR:로그인이 필요합니다");
  // The message is valid here, so the command gets past its input checks and stops at the missing
  // session.
  EXPECT_EQ(sent("admin_user_notification_send", {{"userId", "u1"}, {"input", json::object{{"message", "x"}}}}),
            "ERR:로그인이 필요합니다");
  // The same call with an empty message names the field, because the input is checked before the
  // session.
  EXPECT_EQ(sent("admin_user_notification_send", {{"userId", "u1"}, {"input", json::object{{"message", ""}}}}),
            "ERR:알림 내용 형식이 올바르지 않습니다");
}

}  // namespace
}  // namespace vq
