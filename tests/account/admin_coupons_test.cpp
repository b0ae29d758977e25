// Coupon input checks and the four coupon commands against the fake back end.
#include "account/admin_coupons.hpp"
#include "auth/auth_fixture.hpp"
#include "support/error_text.hpp"

namespace vq {
namespace {

using account::CouponMode;
using test::FakeResponse;

// The body text the check gives, or "ERR:" + its refusal.
std::string coupon(std::string_view input, CouponMode mode = CouponMode::Create) {
  // The result is compared as written JSON, so the order of the keys and the absence of extra ones
  // are checked along with the values.
  return test::value_or_error([&] { return json::write(account::validate_coupon_input(json::parse(input), mode)); });
}

// Keys are checked in the order they come, and missing ones are looked for only afterwards. That
// is why {"credits":0} reports the range of credits and not the absent code, and why many rows can
// leave out the required keys.
TEST(AdminCouponInput, CreateTable) {
  // Two valid fields without the outer braces, so that a row can put any code in front and vary
  // nothing else.
  const std::string base = R"("credits":500,"resourceType":"render_coins")";
  // The longest code accepted; the row that appends "B" makes 41 and is refused.
  const std::string a40(40, 'A');
  struct Case {
    std::string input;
    std::string want;
  };
  // The code is trimmed and upper-cased before its pattern is checked, so "straße" becomes
  // "STRASSE" and passes. The resource type is trimmed but its case must match. Numbers have two
  // refusals: one for the form, one for the range. 500.0 and 1e3 fail on form though their values
  // are whole. 9223372036854775807 fits a signed 64-bit integer and fails on range, while one more
  // no longer fits and fails on form.
  const std::vector<Case> cases = {
      {R"({"code":"  spring-2026  ",)" + base + "}", R"({"code":"SPRING-2026",)" + base + "}"},
      {R"({"resourceType":" render_coins ","credits":1000000000,"code":"a_b"})",
       R"({"resourceType":"render_coins","credits":1000000000,"code":"A_B"})"},
      {R"({"code":"straße",)" + base + "}", R"({"code":"STRASSE",)" + base + "}"},
      {R"({"code":"ab",)" + base + "}", "ERR:쿠폰 코드는 영문/숫자/하이픈/언더스코어 3-40자만 가능합니다"},
      {R"({"code":"abc",)" + base + "}", R"({"code":"ABC",)" + base + "}"},
      {R"({"code":")" + a40 + "\"," + base + "}", R"({"code":")" + a40 + "\"," + base + "}"},
      {R"({"code":")" + a40 + "B\"," + base + "}", "ERR:쿠폰 코드는 영문/숫자/하이픈/언더스코어 3-40자만 가능합니다"},
      {R"({"code":"ab cd",)" + base + "}", "ERR:쿠폰 코드는 영문/숫자/하이픈/언더스코어 3-40자만 가능합니다"},
      {R"({"code":"ab.cd",)" + base + "}", "ERR:쿠폰 코드는 영문/숫자/하이픈/언더스코어 3-40자만 가능합니다"},
      {R"({"code":"봄맞이쿠폰",)" + base + "}", "ERR:쿠폰 코드는 영문/숫자/하이픈/언더스코어 3-40자만 가능합니다"},
      {R"({"code":42,)" + base + "}", "ERR:쿠폰 코드 형식이 올바르지 않습니다"},
      {R"({"code":"ABC","credits":5,"resourceType":"Render_Coins"})",
       "ERR:쿠폰 지급 자원은 render_coins 또는 workshare_storage_gb만 가능합니다"},
      {R"({"code":"ABC","credits":5,"resourceType":null})", "ERR:쿠폰 지급 자원 형식이 올바르지 않습니다"},
      {R"({"code":"ABC","credits":5,"resourceType":"workshare_storage_gb"})",
       R"({"code":"ABC","credits":5,"resourceType":"workshare_storage_gb"})"},
      {R"({"credits":0})", "ERR:쿠폰 지급량 범위가 올바르지 않습니다"},
      {R"({"credits":-5})", "ERR:쿠폰 지급량 범위가 올바르지 않습니다"},
      {R"({"credits":1000000001})", "ERR:쿠폰 지급량 범위가 올바르지 않습니다"},
      {R"({"credits":2.5})", "ERR:쿠폰 지급량 형식이 올바르지 않습니다"},
      {R"({"credits":1e3})", "ERR:쿠폰 지급량 형식이 올바르지 않습니다"},
      {R"({"credits":500.0})", "ERR:쿠폰 지급량 형식이 올바르지 않습니다"},
      {R"({"credits":"500"})", "ERR:쿠폰 지급량 형식이 올바르지 않습니다"},
      {R"({"credits":null})", "ERR:쿠폰 지급량 형식이 올바르지 않습니다"},
      {R"({"credits":9223372036854775808})", "ERR:쿠폰 지급량 형식이 올바르지 않습니다"},
      {R"({"credits":9223372036854775807})", "ERR:쿠폰 지급량 범위가 올바르지 않습니다"},
      {R"({"code":"ABC",)" + base + R"(,"maxRedemptions":null,"validityDays":3650,"description":"","isActive":true,)"
       R"("startsAt":"   ","expiresAt":" 2026-12-31T23:59:59Z "})",
       R"({"code":"ABC",)" + base + R"(,"maxRedemptions":null,"validityDays":3650,"description":"","isActive":true,)"
       R"("startsAt":null,"expiresAt":"2026-12-31T23:59:59Z"})"},
      {R"({"maxRedemptions":0})", "ERR:최대 사용 횟수 범위가 올바르지 않습니다"},
      {R"({"maxRedemptions":1000001})", "ERR:최대 사용 횟수 범위가 올바르지 않습니다"},
      {R"({"validityDays":3651})", "ERR:유효일수 범위가 올바르지 않습니다"},
      {R"({"description":")" + std::string(201, 'd') + "\"}", "ERR:쿠폰 설명 형식이 올바르지 않습니다"},
      {R"({"description":null})", "ERR:쿠폰 설명 형식이 올바르지 않습니다"},
      {R"({"isActive":"true"})", "ERR:쿠폰 활성 상태 형식이 올바르지 않습니다"},
      {R"({"startsAt":"2026-01-01\t09:00"})", "ERR:startsAt 형식이 올바르지 않습니다"},
      {R"({"expiresAt":20261231})", "ERR:expiresAt 형식이 올바르지 않습니다"},
      {R"({"Code":"ABC"})", "ERR:허용되지 않은 쿠폰 입력 항목입니다: Code"},
      // The first failing key ends the check.
      {R"({"credits":0,"bonus":1})", "ERR:쿠폰 지급량 범위가 올바르지 않습니다"},
      {R"({"bonus":1,"credits":0})", "ERR:허용되지 않은 쿠폰 입력 항목입니다: bonus"},
      {R"({"code":"ABC","credits":5})", "ERR:쿠폰 생성에는 resourceType 값이 필요합니다"},
      {R"({"resourceType":"render_coins"})", "ERR:쿠폰 생성에는 code 값이 필요합니다"},
      {R"({"code":"ABC","resourceType":"render_coins"})", "ERR:쿠폰 생성에는 credits 값이 필요합니다"},
      {"{}", "ERR:쿠폰 생성에는 code 값이 필요합니다"},
      {"[]", "ERR:쿠폰 입력 형식이 올바르지 않습니다"},
      {"null", "ERR:쿠폰 입력 형식이 올바르지 않습니다"},
      {R"("ABC")", "ERR:쿠폰 입력 형식이 올바르지 않습니다"},
  };
  for (const auto& c : cases) EXPECT_EQ(coupon(c.input), c.want) << c.input;
}

TEST(AdminCouponInput, UpdateTable) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Nothing is required here except that at least one value is given. The code and the resource
  // type are refused for being present at all, so null or 1 gives the same text as a proper code,
  // and a valid key before it does not help.
  const std::vector<Case> cases = {
      {R"({"isActive":false})", R"({"isActive":false})"},
      {R"({"description":" 봄 행사 ","credits":70})", R"({"description":"봄 행사","credits":70})"},
      {R"({"code":"ABC"})", "ERR:쿠폰 코드는 생성 후 수정할 수 없습니다"},
      {R"({"code":null})", "ERR:쿠폰 코드는 생성 후 수정할 수 없습니다"},
      {R"({"resourceType":"render_coins"})", "ERR:쿠폰 지급 자원은 생성 후 수정할 수 없습니다"},
      {R"({"isActive":true,"code":1})", "ERR:쿠폰 코드는 생성 후 수정할 수 없습니다"},
      {"{}", "ERR:변경할 쿠폰 값이 없습니다"},
  };
  for (const auto& c : cases) EXPECT_EQ(coupon(c.input, CouponMode::Update), c.want) << c.input;
}

struct AdminCoupons : test::AuthFixture {
  // Every test starts with a successful answer for each of the four commands. A test that needs
  // another answer sets the same method and path again, as Replies does.
  AdminCoupons() {
    backend.route("GET", "/admin/coupons", FakeResponse::json(200, json::array{}));
    backend.route("GET", "/admin/coupons/*/redemptions", FakeResponse::json(200, json::array{}));
    backend.route("POST", "/admin/coupons", FakeResponse::json(201, json::object{{"id", "c9"}}));
    backend.route("PATCH", "/admin/coupons/*", FakeResponse::json(200, json::object{{"id", "c1"}}));
  }
  // "METHOD target body" of the one request, or "ERR:" + the failure text.
  std::string sent(std::string_view command, json::object args) {
    // Drops requests left from an earlier command, so the count below belongs to this one alone.
    backend.clear_requests();
    auto r = invoke(command, std::move(args));
    auto all = backend.requests();
    if (!r.ok) {
      // A failure seen through this helper must have happened before anything was sent. Failures
      // that come from the back end's answer are therefore tested with invoke() directly, in
      // Replies.
      EXPECT_TRUE(all.empty()) << r.error;
      return "ERR:" + r.error;
    }
    // The count goes into the returned text, so a command that sends none or several shows the
    // number in the failed comparison.
    if (all.size() != 1u) return "requests: " + std::to_string(all.size());
    // The body is added only when there is one, so the expected text of a GET ends with its
    // target.
    return all[0].method + " " + all[0].target + (all[0].body.empty() ? "" : " " + all[0].body);
  }
};

TEST_F(AdminCoupons, Requests) {
  sign_in();
  // The code is given in lower case with blanks around it. The expected request holds "SPRING-26",
  // which shows that the checked input is sent and not the caller's own.
  const json::object create{{"code", " spring-26 "}, {"credits", 500}, {"resourceType", "render_coins"}};
  struct Case {
    std::string command;
    json::object args;
    std::string want;
  };
  // Without arguments the paging is limit 100 and offset 0. A limit is held within 1 to 200 and an
  // offset to at most 100000, so 500 and 200000 become 200 and 100000. The coupon id is encoded to
  // stay one path segment. In the update with a blank id and a forbidden code, the id is the fault
  // reported, so it is checked before the input.
  const std::vector<Case> cases = {
      {"admin_coupons", {}, "GET /admin/coupons"},
      {"admin_coupon_redemptions", {{"couponId", "c1"}}, "GET /admin/coupons/c1/redemptions?limit=100&offset=0"},
      {"admin_coupon_redemptions", {{"couponId", "c1"}, {"limit", 0}}, "GET /admin/coupons/c1/redemptions?limit=1&offset=0"},
      {"admin_coupon_redemptions", {{"couponId", "c1"}, {"limit", 500}, {"offset", 200000}},
       "GET /admin/coupons/c1/redemptions?limit=200&offset=100000"},
      {"admin_coupon_redemptions", {{"couponId", " spring:26 "}},
       "GET /admin/coupons/spring%3A26/redemptions?limit=100&offset=0"},
      {"admin_coupon_redemptions", {{"couponId", "a/b"}}, "GET /admin/coupons/a%2Fb/redemptions?limit=100&offset=0"},
      {"admin_coupon_redemptions", {{"couponId", ".."}}, "ERR:쿠폰 ID 형식이 올바르지 않습니다"},
      {"admin_coupon_create", {{"input", create}},
       R"(POST /admin/coupons {"code":"SPRING-26","credits":500,"resourceType":"render_coins"})"},
      {"admin_coupon_create", {{"input", nullptr}}, "ERR:쿠폰 입력 형식이 올바르지 않습니다"},
      {"admin_coupon_update", {{"couponId", "c1"}, {"input", json::object{{"isActive", false}}}},
       R"(PATCH /admin/coupons/c1 {"isActive":false})"},
      {"admin_coupon_update", {{"couponId", "  "}, {"input", json::object{{"code", "X"}}}},
       "ERR:쿠폰 ID가 비어 있습니다"},
      {"admin_coupon_update", {{"couponId", "c1"}, {"input", json::object{}}}, "ERR:변경할 쿠폰 값이 없습니다"},
      {"admin_coupon_update", {{"couponId", "."}, {"input", json::object{{"isActive", true}}}},
       "ERR:쿠폰 ID 형식이 올바르지 않습니다"},
  };
  for (const auto& c : cases) EXPECT_EQ(sent(c.command, c.args), c.want) << c.command << " " << json::write(c.args);
  // These fail while the arguments are being read, before any coupon check. A limit of -1 is
  // refused here although 0 is raised to 1, and a missing input differs from the null input above,
  // which does reach the coupon check. Only the start of the text is compared.
  for (const auto& [name, args] : std::vector<std::pair<std::string, json::object>>{
           {"admin_coupon_redemptions", {{"couponId", "c1"}, {"limit", -1}}},
           {"admin_coupon_redemptions", {}},
           {"admin_coupon_update", {{"couponId", "c1"}}},
           {"admin_coupon_create", {}}}) {
    auto got = sent(name, args);
    EXPECT_TRUE(got.starts_with("ERR:invalid args")) << name << " " << got;
  }
}

TEST_F(AdminCoupons, Replies) {
  sign_in();
  // Takes the place of the answer set in the constructor. An empty success of an update is a null
  // result, not an error.
  backend.route("PATCH", "/admin/coupons/*", FakeResponse::empty(204));
  auto r = invoke("admin_coupon_update", {{"couponId", "c1"}, {"input", json::object{{"isActive", true}}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  backend.route("PATCH", "/admin/coupons/*", FakeResponse::text(404, "not found"));
  // The failure text is made of the command's label, the status and the body of the answer.
  EXPECT_EQ(invoke("admin_coupon_update", {{"couponId", "c1"}, {"input", json::object{{"isActive", true}}}}).error,
            "관리자 쿠폰 수정 실패 (HTTP 404) - not found");
  // Creating a coupon has to return a record, so the empty body that an update accepts is a parse
  // failure here, even with the success status 201.
  backend.route("POST", "/admin/coupons", FakeResponse::empty(201));
  auto created = invoke("admin_coupon_create",
                        {{"input", json::object{{"code", "ABC"}, {"credits", 1}, {"resourceType", "render_coins"}}}});
  EXPECT_TRUE(created.error.starts_with("관리자 쿠폰 생성 응답 파싱 실패: ")) << created.error;
}

TEST_F(AdminCoupons, SignedOut) {
  // A valid input asks for a sign-in; an invalid one names its fault.
  EXPECT_EQ(sent("admin_coupons", {}), "ERR:로그인이 필요합니다");
  EXPECT_EQ(sent("admin_coupon_update", {{"couponId", "c1"}, {"input", json::object{{"isActive", true}}}}),
            "ERR:로그인이 필요합니다");
  // The input is checked before the sign-in, so the missing code is reported although nobody is
  // signed in.
  EXPECT_EQ(sent("admin_coupon_create", {{"input", json::object{}}}), "ERR:쿠폰 생성에는 code 값이 필요합니다");
}

}  // namespace
}  // namespace vq
