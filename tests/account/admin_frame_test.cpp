// The administrator request frame and the overview and monitor commands,
// against the fake back end.
#include "account/admin_request.hpp"
#include "auth/auth_fixture.hpp"
#include "support/error_text.hpp"

namespace vq {
namespace {

using test::FakeResponse;

// Goes in as the action text of each read, and the frame builds its failure texts around it, so
// the Korean literals expected in Replies start with these same words and have to change along
// with it.
constexpr std::string_view kAction = "관리자 개요 조회";

// Calls the two frame functions directly, not through a named command, so that the path, method
// and empty-answer policy can be chosen freely. Both helpers fold a result or a failure into one
// string, which lets a table row hold either outcome in one field.
struct AdminFrame : test::AuthFixture {
  // The reply as JSON text, or "ERR:" + the failure text.
  std::string get(std::string path, url::QueryPairs query = {}) {
    return test::value_or_error([&] {
      return json::write(app.run(account::admin_get_json(*api, account_now(), std::move(path), std::move(query),
                                                         std::string(kAction))));
    });
  }
  // The action text is fixed, so a POST that creates a coupon also fails with the wording of the
  // edit. A caller that leaves out the last argument gets the strict policy, where an empty reply
  // is a failure.
  std::string send(std::string method, std::string path, json::value body,
                   api::EmptyAnswer empty = api::EmptyAnswer::ParseFailure) {
    return test::value_or_error([&] {
      return json::write(app.run(account::admin_send_json(*api, account_now(), std::move(method), std::move(path),
                                                          std::move(body), "관리자 쿠폰 수정", empty)));
    });
  }
  // Whatever the sign-in left in the log is cleared, because Writes later asserts that the log is
  // completely empty after the refused methods.
  void signed_in() {
    sign_in();
    backend.clear_requests();
  }
};

TEST_F(AdminFrame, SignedOutSendsNothing) {
  // Both routes would answer 200 with an empty object. A request that slipped out without a token
  // would therefore show up twice: as "{}" in place of the sign-in text, and as an entry in the
  // log.
  backend.route("GET", "/admin/overview", FakeResponse::json(200, json::object{}));
  backend.route("PATCH", "/admin/coupons/c1", FakeResponse::json(200, json::object{}));
  EXPECT_EQ(get("/admin/overview", {{"days", "7"}}), "ERR:로그인이 필요합니다");
  EXPECT_EQ(send("PATCH", "/admin/coupons/c1", json::object{{"isActive", false}}), "ERR:로그인이 필요합니다");
  // The token comes first, so even a wrong method reads as the sign-in text.
  EXPECT_EQ(send("PUT", "/admin/coupons/c1", json::object{}), "ERR:로그인이 필요합니다");
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AdminFrame, QueryAndTarget) {
  signed_in();
  backend.route("GET", "/admin/overview", FakeResponse::json(200, json::object{{"users", 3}}));
  struct Case {
    url::QueryPairs query;
    std::string target;
  };
  // The pairs keep their given order, and an empty list adds no question mark. Values are
  // form-encoded: a space becomes "+", "&" becomes %26, and U+C804 becomes its three UTF-8 bytes,
  // %EC%A0%84. In the last row "*-._" stays as it is while "~" and "/" turn into %7E and %2F, so
  // an encoder with a different set of unreserved characters would fail here.
  const std::vector<Case> cases = {
      {{}, "/admin/overview"},
      {{{"days", "30"}, {"limit", "60"}, {"search", "kim lee&co"}}, "/admin/overview?days=30&limit=60&search=kim+lee%26co"},
      {{{"search", "\uC804\uAE30"}}, "/admin/overview?search=%EC%A0%84%EA%B8%B0"},
      {{{"platform", "a:b"}, {"search", "*-._~/"}}, "/admin/overview?platform=a%3Ab&search=*-._%7E%2F"},
  };
  for (const auto& c : cases) {
    // Without this the count of one below would fail from the second row on, since the log keeps
    // growing.
    backend.clear_requests();
    EXPECT_EQ(get("/admin/overview", c.query), R"({"users":3})");
    auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, c.target);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");
  }
}

TEST_F(AdminFrame, Replies) {
  signed_in();
  struct Case {
    FakeResponse reply;
    std::string want;
  };
  // Longer than the 300 characters of a reply body that a failure text quotes, so the last row
  // shows the cut. The text is ASCII, which makes bytes and characters count the same here.
  const std::string long_body(400, 'e');
  // A good status passes any JSON value through, even a bare 7 or an empty array. A bad status
  // gives the action, the code and then the body as plain text after a dash. An empty body leaves
  // the dash out. The 502 row shows the tidying: outer spaces go and the CR and LF are dropped
  // with nothing in their place, so "bad" and "gateway" join up.
  const std::vector<Case> cases = {
      {FakeResponse::json(200, json::array{}), "[]"},
      {FakeResponse::text(200, "7", "application/json"), "7"},
      {FakeResponse::json(403, json::object{{"error", "forbidden"}}),
       R"(ERR:관리자 개요 조회 실패 (HTTP 403) - {"error":"forbidden"})"},
      {FakeResponse::empty(500), "ERR:관리자 개요 조회 실패 (HTTP 500)"},
      {FakeResponse::text(502, "  bad\r\ngateway  "), "ERR:관리자 개요 조회 실패 (HTTP 502) - badgateway"},
      {FakeResponse::text(500, long_body), "ERR:관리자 개요 조회 실패 (HTTP 500) - " + std::string(300, 'e')},
  };
  for (const auto& c : cases) {
    backend.route("GET", "/admin/overview", c.reply);
    EXPECT_EQ(get("/admin/overview"), c.want);
  }
  // A read must carry a value: an empty or broken body is the parse failure.
  for (auto reply : {FakeResponse::empty(204), FakeResponse::text(200, ""), FakeResponse::text(200, "{oops")}) {
    backend.route("GET", "/admin/overview", reply);
    auto got = get("/admin/overview");
    // Only the prefix is pinned, so the detail after the colon may differ between an empty body
    // and a broken one.
    EXPECT_TRUE(got.starts_with("ERR:관리자 개요 조회 응답 파싱 실패: ")) << got;
  }
  FakeResponse dropped;
  // No status ever arrives on a dropped connection, so the text has a colon after the failure word
  // where the replies above have "(HTTP n)".
  dropped.drop = true;
  backend.route("GET", "/admin/overview", dropped);
  auto got = get("/admin/overview");
  EXPECT_TRUE(got.starts_with("ERR:관리자 개요 조회 실패: ")) << got;
}

TEST_F(AdminFrame, Writes) {
  signed_in();
  backend.route("PATCH", "/admin/coupons/c1", FakeResponse::json(200, json::object{{"id", "c1"}}));
  backend.route("POST", "/admin/coupons", FakeResponse::empty(201));
  json::object body{{"isActive", false}, {"description", "봄 행사"}};

  // The method is matched exactly, case included: "post" and "Patch" are refused just like PUT.
  // The test has to be signed in to see this text, because the token is looked up before the
  // method is checked.
  for (std::string method : {"PUT", "post", "Patch", "DELETE", "GET", ""}) {
    EXPECT_EQ(send(method, "/admin/coupons/c1", body), "ERR:지원하지 않는 관리자 요청 방식입니다") << method;
  }
  EXPECT_TRUE(backend.requests().empty());

  // The Null policy matters only for an empty reply. A record that does come back is still
  // returned as it is.
  EXPECT_EQ(send("PATCH", "/admin/coupons/c1", body, api::EmptyAnswer::Null), R"({"id":"c1"})");
  auto sent = backend.requests("PATCH", "/admin/coupons/c1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/admin/coupons/c1");
  EXPECT_EQ(sent[0].body, R"({"isActive":false,"description":"봄 행사"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");

  // A change the back end applied without answering a record is success;
  // a create must return its record.
  backend.route("PATCH", "/admin/coupons/c1", FakeResponse::empty(204));
  EXPECT_EQ(send("PATCH", "/admin/coupons/c1", body, api::EmptyAnswer::Null), "null");
  // The route answers 201, a success, but without a body. Under the default policy that is
  // reported as a parse failure, even though the back end accepted the request.
  auto created = send("POST", "/admin/coupons", body);
  EXPECT_TRUE(created.starts_with("ERR:관리자 쿠폰 수정 응답 파싱 실패: ")) << created;
  backend.route("POST", "/admin/coupons", FakeResponse::text(409, R"({"message":"중복 코드"})"));
  // The body is quoted as raw JSON after the status. The frame does not pick out its "message"
  // field.
  EXPECT_EQ(send("POST", "/admin/coupons", body), R"(ERR:관리자 쿠폰 수정 실패 (HTTP 409) - {"message":"중복 코드"})");
}

// The eight read commands: arguments -> the exact target, or the refusal
// with nothing sent.
struct AdminReads : test::AuthFixture {
  // With a 200 on each path a command can run to its end, so target() gets to read the request
  // that went out. The reply body itself is not looked at there.
  AdminReads() {
    for (auto path : {"/admin/overview", "/admin/operations/overview", "/admin/billing/overview",
                      "/admin/storage/overview", "/admin/studio/activity", "/admin/monitor/activity",
                      "/admin/monitor/questions", "/admin/prompt-enhancements"})
      backend.route("GET", path, FakeResponse::json(200, json::object{{"path", path}}));
  }
  // Runs one command and returns the target it requested. The log is cleared first, so neither the
  // sign-in nor an earlier row is counted.
  std::string target(std::string_view command, json::object args) {
    backend.clear_requests();
    auto r = invoke(command, std::move(args));
    auto sent = backend.requests();
    // Each refusal row also proves that nothing was sent. That makes this helper unfit for HTTP
    // failures, which do send a request, so RepliesPassUnchanged calls invoke directly.
    if (!r.ok) {
      EXPECT_TRUE(sent.empty()) << r.error;
      return "ERR:" + r.error;
    }
    EXPECT_EQ(sent.size(), 1u);
    // EXPECT is used above because ASSERT cannot return from a function with a string result. The
    // test therefore runs on after a wrong count, and this guard keeps it from indexing an empty
    // list.
    return sent.empty() ? "" : sent[0].target;
  }
};

TEST_F(AdminReads, Targets) {
  sign_in();
  // Six characters over what a model filter keeps. An overlong model is cut to 64, while an
  // overlong action, event type, status or platform is refused.
  const std::string m70(70, 'm');
  struct Case {
    std::string command;
    json::object args;
    std::string want;
  };
  // Numbers outside the range are clamped, not refused: days 0 becomes 1 and 400 becomes 365. A
  // missing days leaves the overview without a query, but the activity commands fill in 30. Text
  // filters are trimmed, and one that ends up blank is left out. The parameter order is the
  // command's own: search is given first in one activity row and still comes last in the target.
  // When two filters are malformed, the one checked first is named, as with eventType before
  // action.
  const std::vector<Case> cases = {
      {"admin_overview", {}, "/admin/overview"},
      {"admin_overview", {{"days", nullptr}}, "/admin/overview"},
      {"admin_overview", {{"days", 0}}, "/admin/overview?days=1"},
      {"admin_overview", {{"days", 7}}, "/admin/overview?days=7"},
      {"admin_overview", {{"days", 400}}, "/admin/overview?days=365"},
      {"admin_operations_overview", {}, "/admin/operations/overview"},
      {"admin_billing_overview", {{"days", 7}}, "/admin/billing/overview"},
      {"admin_storage_overview", {}, "/admin/storage/overview"},
      {"admin_studio_activity", {}, "/admin/studio/activity?days=30"},
      {"admin_studio_activity", {{"days", 90}}, "/admin/studio/activity?days=90"},
      {"admin_activity", {}, "/admin/monitor/activity?days=30&limit=120"},
      {"admin_activity", {{"limit", 1000}}, "/admin/monitor/activity?days=30&limit=300"},
      {"admin_activity",
       {{"search", " 김 설계 "}, {"action", "login"}, {"eventType", " auth "}, {"limit", 5}, {"days", 366}},
       "/admin/monitor/activity?days=365&limit=5&eventType=auth&action=login&search=%EA%B9%80+%EC%84%A4%EA%B3%84"},
      {"admin_activity", {{"action", std::string(96, 'a')}},
       "/admin/monitor/activity?days=30&limit=120&action=" + std::string(96, 'a')},
      {"admin_activity", {{"action", std::string(97, 'a')}}, "ERR:액션 형식이 올바르지 않습니다"},
      {"admin_activity", {{"eventType", std::string(65, 'e')}}, "ERR:이벤트 타입 형식이 올바르지 않습니다"},
      {"admin_activity", {{"eventType", "a b"}, {"action", "c d"}}, "ERR:이벤트 타입 형식이 올바르지 않습니다"},
      {"admin_activity", {{"search", "line\nfeed"}, {"eventType", "  "}},
       "/admin/monitor/activity?days=30&limit=120&search=linefeed"},
      {"admin_activity", {{"search", "   "}}, "/admin/monitor/activity?days=30&limit=120"},
      {"admin_monitor_questions", {}, "/admin/monitor/questions?days=30&limit=60&offset=0"},
      {"admin_monitor_questions", {{"limit", 0}}, "/admin/monitor/questions?days=30&limit=1&offset=0"},
      {"admin_monitor_questions", {{"limit", 121}}, "/admin/monitor/questions?days=30&limit=120&offset=0"},
      {"admin_monitor_questions", {{"offset", 250000}}, "/admin/monitor/questions?days=30&limit=60&offset=100000"},
      {"admin_monitor_questions",
       {{"platform", "cad:autocad"}, {"mode", "Agent"}, {"status", " open "}, {"search", "레이어"}, {"days", 7}},
       "/admin/monitor/questions?days=7&limit=60&offset=0&status=open&mode=Agent&platform=cad%3Aautocad"
       "&search=%EB%A0%88%EC%9D%B4%EC%96%B4"},
      {"admin_monitor_questions", {{"status", "in progress"}, {"platform", "a/b"}}, "ERR:상태 형식이 올바르지 않습니다"},
      {"admin_monitor_questions", {{"status", std::string(33, 's')}}, "ERR:상태 형식이 올바르지 않습니다"},
      {"admin_monitor_questions", {{"mode", "a b"}}, "ERR:모드 형식이 올바르지 않습니다"},
      {"admin_monitor_questions", {{"platform", std::string(65, 'p')}}, "ERR:플랫폼 형식이 올바르지 않습니다"},
      {"admin_prompt_enhancements", {}, "/admin/prompt-enhancements?days=30&limit=60&offset=0"},
      {"admin_prompt_enhancements", {{"model", m70}},
       "/admin/prompt-enhancements?days=30&limit=60&offset=0&model=" + std::string(64, 'm')},
      {"admin_prompt_enhancements", {{"model", "   "}, {"search", " 거실 "}, {"offset", 40}, {"limit", 20}},
       "/admin/prompt-enhancements?days=30&limit=20&offset=40&search=%EA%B1%B0%EC%8B%A4"},
      {"admin_prompt_enhancements", {{"search", "a&b=c"}, {"model", "gpt-image-1"}},
       "/admin/prompt-enhancements?days=30&limit=60&offset=0&model=gpt-image-1&search=a%26b%3Dc"},
  };
  for (const auto& c : cases) EXPECT_EQ(target(c.command, c.args), c.want) << c.command << " " << json::write(c.args);
}

TEST_F(AdminReads, RefusalsBeforeAnyRequest) {
  // Signed out: a valid input asks for a sign-in, an invalid one names the field.
  EXPECT_EQ(target("admin_overview", {}), "ERR:로그인이 필요합니다");
  // The filters are checked before the token is looked up, so the field error wins even without a
  // session.
  EXPECT_EQ(target("admin_monitor_questions", {{"status", "a b"}}), "ERR:상태 형식이 올바르지 않습니다");
  for (auto name : {"admin_operations_overview", "admin_activity", "admin_prompt_enhancements"})
    EXPECT_EQ(target(name, {}), "ERR:로그인이 필요합니다") << name;
  // Types the argument reader refuses before the body runs.
  sign_in();
  // These values do not fit the argument's type, so they fail outright and are not clamped. An
  // offset of 250000 becomes 100000 in Targets, but 4294967296, one more than a 32-bit unsigned
  // integer can hold, is refused.
  const std::vector<std::pair<std::string, json::object>> bad = {
      {"admin_overview", {{"days", -1}}},
      {"admin_activity", {{"limit", 1.5}}},
      {"admin_monitor_questions", {{"offset", 4294967296ull}}},
      {"admin_monitor_questions", {{"status", 3}}},
      {"admin_prompt_enhancements", {{"search", json::array{}}}},
  };
  for (const auto& [name, args] : bad) {
    auto got = target(name, args);
    EXPECT_TRUE(got.starts_with("ERR:invalid args")) << name << " " << got;
  }
}

TEST_F(AdminReads, RepliesPassUnchanged) {
  sign_in();
  // Markup, a fraction written as 1.0 and an explicit null are the parts that a typed or escaping
  // layer in between would be likely to alter.
  json::value reply = json::parse(R"({"items":[{"id":"q1","text":"<b>x</b>","n":1.0}],"total":1,"next":null})");
  backend.route("GET", "/admin/monitor/questions", FakeResponse::json(200, reply));
  auto r = invoke("admin_monitor_questions");
  ASSERT_TRUE(r.ok) << r.error;
  // Both sides go through the same writer, so a changed key order or a number turned from 1.0 into
  // an integer would show up as different text.
  EXPECT_EQ(json::write(r.value), json::write(reply));
  backend.route("GET", "/admin/monitor/questions", FakeResponse::json(403, json::object{{"error", "admin only"}}));
  EXPECT_EQ(invoke("admin_monitor_questions").error,
            R"(관리자 질문 모니터 조회 실패 (HTTP 403) - {"error":"admin only"})");
  backend.route("GET", "/admin/storage/overview", FakeResponse::empty(500));
  EXPECT_EQ(invoke("admin_storage_overview").error, "관리자 저장량 개요 조회 실패 (HTTP 500)");
}

}  // namespace
}  // namespace vq
