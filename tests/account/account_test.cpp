// The account request frame and the account commands, driven as the user
// interface calls them, against the fake back end.
#include "account/commands.hpp"
#include "account/request.hpp"
#include "auth/auth_fixture.hpp"
#include "support/error_text.hpp"
#include "support/repeat_text.hpp"

namespace vq {
namespace {

using test::FakeResponse;

using test::repeat;

// Drives the GET, PATCH and POST functions against one path. POST appears twice because its last
// argument decides what an empty success means: a parse failure for PostRecord, null for
// PostAction.
struct AccountFrame : test::AuthFixture {
  enum class Fn { Get, Patch, PostRecord, PostAction };

  json::value call(Fn fn) {
    // Built anew for each call, so the account handle is taken from the app as it stands at that
    // moment, before or after sign_in().
    account::Services s(Call(app.app(), "account_test", {}, Owner::account, AccountHandle::taken_in(*app.app())));
    json::value body = json::object{{"k", 1}};
    switch (fn) {
      case Fn::Get: return app.run(account::account_get_json(s, "/users/me?x=1"));
      case Fn::Patch: return app.run(account::account_patch_json(s, "/users/me?x=1", body, "알림 설정 저장"));
      case Fn::PostRecord:
        return app.run(account::account_post_json(s, "/users/me?x=1", body, api::EmptyAnswer::ParseFailure));
      case Fn::PostAction:
        return app.run(account::account_post_json(s, "/users/me?x=1", body, api::EmptyAnswer::Null));
    }
    // Reached only if fn holds none of the four values; it gives that path something to return.
    return nullptr;
  }
  std::string error_of(Fn fn) {
    return test::error_text_of([&] { call(fn); });
  }
  // Both POST cases map to the same method, so they share one route in the fake back end.
  static std::string method_of(Fn fn) {
    return fn == Fn::Get ? "GET" : fn == Fn::Patch ? "PATCH" : "POST";
  }
};

constexpr AccountFrame::Fn kAll[] = {AccountFrame::Fn::Get, AccountFrame::Fn::Patch, AccountFrame::Fn::PostRecord,
                                     AccountFrame::Fn::PostAction};

TEST_F(AccountFrame, SignedOutSendsNothing) {
  for (auto fn : kAll) EXPECT_EQ(error_of(fn), "로그인이 필요합니다");
  // Looked at after all four calls, so an empty list shows that none of them got as far as sending
  // before the missing sign-in was noticed.
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AccountFrame, SendsBearerBodyAndPathAsGiven) {
  sign_in();
  for (auto fn : kAll) {
    auto method = method_of(fn);
    // Without this the count of 1 below would hold only for the first of the four calls.
    backend.clear_requests();
    // The route names the path alone, while the recorded target checked below keeps its query,
    // ?x=1.
    backend.route(method, "/users/me", FakeResponse::json(200, json::object{{"ok", true}}));
    EXPECT_EQ(json::write(call(fn)), R"({"ok":true})");
    auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, method);
    EXPECT_EQ(sent[0].target, "/users/me?x=1");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");
    // call() hands the body to PATCH and both POST forms but has nowhere to pass it for GET, so a
    // GET must go out empty.
    EXPECT_EQ(sent[0].body, fn == Fn::Get ? "" : R"({"k":1})");
  }
}

TEST_F(AccountFrame, FailureTexts) {
  sign_in();
  // call() passes no label for POST, so both POST cases expect this fixed text whatever the path;
  // PATCH expects the label it was given.
  const std::string checkout = "체크아웃 세션 생성 실패 (HTTP ";
  struct Row {
    Fn fn;
    FakeResponse answer;
    std::string expected;  // exact, or a prefix when it ends with ": "
  };
  // GET and PATCH failures show the status only. POST adds the answer's body after " - ": trimmed,
  // control characters dropped ("a\nb\tc" gives "abc"), cut to 300 characters (1000 letters become
  // 300), and an invalid byte replaced by U+FFFD. A blank body adds nothing, not even the dash.
  // The body "\x01" is not blank, so its dash stays although nothing is left to follow it.
  const std::vector<Row> rows = {
      {Fn::Get, FakeResponse::empty(200), "응답 파싱 실패: "},
      {Fn::PostRecord, FakeResponse::empty(204), "응답 파싱 실패: "},
      {Fn::Get, FakeResponse::text(200, "not json"), "응답 파싱 실패: "},
      {Fn::Get, FakeResponse::text(404, "없음"), "요청 실패 (HTTP 404)"},
      {Fn::Patch, FakeResponse::text(403, "금지"), "알림 설정 저장 실패 (HTTP 403)"},
      {Fn::PostRecord, FakeResponse::text(400, "  {\"error\":\"bad\"}\n", "application/json"),
       checkout + "400) - {\"error\":\"bad\"}"},
      {Fn::PostAction, FakeResponse::text(500, "  \r\n  "), checkout + "500)"},
      {Fn::PostAction, FakeResponse::text(500, ""), checkout + "500)"},
      {Fn::PostAction, FakeResponse::text(502, "\x01"), checkout + "502) - "},
      {Fn::PostAction, FakeResponse::text(500, "a\nb\tc"), checkout + "500) - abc"},
      {Fn::PostAction, FakeResponse::text(500, repeat("가", 1000)), checkout + "500) - " + repeat("가", 300)},
      {Fn::PostAction, FakeResponse::text(500, "\xff" "x"), checkout + "500) - \xef\xbf\xbdx"},
  };
  for (const auto& row : rows) {
    backend.route(method_of(row.fn), "/users/me", row.answer);
    auto got = error_of(row.fn);
    if (row.expected.ends_with(": ")) EXPECT_TRUE(got.starts_with(row.expected)) << got;
    else EXPECT_EQ(got, row.expected);
  }
  // Nothing answers: the connection failure.
  backend.route("GET", "/users/me", [](const test::RecordedRequest&) {
    FakeResponse r;
    r.drop = true;
    return r;
  });
  EXPECT_TRUE(error_of(Fn::Get).starts_with("백엔드 연결 실패: "));
}

TEST_F(AccountFrame, EmptySuccessOfAChangeIsNull) {
  sign_in();
  // These are the two cases that accept an empty success. FailureTexts holds the other half of the
  // rule, where GET and PostRecord turn one into a parse failure.
  for (auto fn : {Fn::Patch, Fn::PostAction}) {
    // A body of blanks counts as empty too, so " \n" with status 200 gives null instead of a parse
    // failure.
    for (auto answer : {FakeResponse::empty(204), FakeResponse::empty(200), FakeResponse::text(200, " \n")}) {
      backend.route(method_of(fn), "/users/me", answer);
      EXPECT_TRUE(call(fn).is_null());
    }
  }
}

// ---- Commands ----------------------------------------------------------------

struct Row {
  std::string command;
  json::object args;
  std::string method;
  // Path and query as the back end must record them; path_of() cuts the query off when the route
  // is set.
  std::string target;
  std::string body;       // "" for none
  std::string failure;    // the text on 500
};

// For account_usage, an absent or null days becomes 7, while 0 and 4294967295 go through
// unchanged, with no clamping. For account_settings_update, the body has its keys in a fixed order
// whichever way the arguments come, and a null setting is left out. The two commands that mark
// notifications read have nothing to send but still carry the body {}.
const std::vector<Row>& command_rows() {
  static const std::vector<Row> r = {
      {"account_profile", {}, "GET", "/users/me", "", "요청 실패 (HTTP 500)"},
      {"account_settings", {}, "GET", "/users/me/settings", "", "요청 실패 (HTTP 500)"},
      {"account_notifications", {}, "GET", "/users/me/notifications", "", "요청 실패 (HTTP 500)"},
      {"account_friends", {}, "GET", "/users/me/friends", "", "요청 실패 (HTTP 500)"},
      {"account_subscription", {}, "GET", "/subscriptions/me", "", "요청 실패 (HTTP 500)"},
      {"account_topup_packages", {}, "GET", "/credits/topups/packages", "", "요청 실패 (HTTP 500)"},
      {"account_usage", {}, "GET", "/usage/me?days=7", "", "요청 실패 (HTTP 500)"},
      {"account_usage", {{"days", nullptr}}, "GET", "/usage/me?days=7", "", "요청 실패 (HTTP 500)"},
      {"account_usage", {{"days", 0}}, "GET", "/usage/me?days=0", "", "요청 실패 (HTTP 500)"},
      {"account_usage", {{"days", 100000}}, "GET", "/usage/me?days=100000", "", "요청 실패 (HTTP 500)"},
      {"account_usage", {{"days", 4294967295u}}, "GET", "/usage/me?days=4294967295", "", "요청 실패 (HTTP 500)"},
      {"account_settings_update", {{"notificationsEnabled", true}, {"communityEmailEnabled", false}}, "PATCH",
       "/users/me/settings", R"({"notificationsEnabled":true,"communityEmailEnabled":false})",
       "알림 설정 저장 실패 (HTTP 500)"},
      {"account_settings_update", {{"communityEmailEnabled", false}, {"notificationsEnabled", true}}, "PATCH",
       "/users/me/settings", R"({"notificationsEnabled":true,"communityEmailEnabled":false})",
       "알림 설정 저장 실패 (HTTP 500)"},
      {"account_settings_update", {{"notificationsEnabled", nullptr}, {"communityEmailEnabled", false}}, "PATCH",
       "/users/me/settings", R"({"communityEmailEnabled":false})", "알림 설정 저장 실패 (HTTP 500)"},
      {"account_notification_read", {{"id", "3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"}}, "PATCH",
       "/users/me/notifications/3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d/read", "{}", "혜택 알림 읽음 처리 실패 (HTTP 500)"},
      {"account_notifications_read_all", {}, "PATCH", "/users/me/notifications/read-all", "{}",
       "혜택 알림 모두 읽음 처리 실패 (HTTP 500)"},
  };
  return r;
}

// "/usage/me?days=7" gives "/usage/me". With no question mark find() returns npos, and substr(0,
// npos) is the whole text.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The signed-out pass has to come first, since nothing in the test signs out again. After that,
// each row is run twice: once answered with 200 and once with 500.
TEST_F(AccountFrame, EveryCommand) {
  // Compared as written text after the round trip, so the key order, the number and the Korean
  // string must all come back as the back end sent them.
  const std::string reply = R"({"plan":"pro","items":[1,"두"]})";
  for (const auto& row : command_rows())
    EXPECT_EQ(invoke(row.command, row.args).error, "로그인이 필요합니다") << row.command;
  EXPECT_TRUE(backend.requests().empty());

  sign_in();
  for (const auto& row : command_rows()) {
    backend.clear_requests();
    backend.route(row.method, path_of(row.target), FakeResponse::text(200, reply, "application/json"));
    auto r = invoke(row.command, row.args);
    ASSERT_TRUE(r.ok) << row.command << ": " << r.error;
    EXPECT_EQ(json::write(r.value), reply) << row.command;
    auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u) << row.command;
    EXPECT_EQ(sent[0].method, row.method) << row.command;
    EXPECT_EQ(sent[0].target, row.target) << row.command;
    EXPECT_EQ(sent[0].body, row.body) << row.command;
    EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1") << row.command;
    // Replaces the answer for the same method and path. The body set here appears in none of the
    // expected failure texts, which carry only a label and the status.
    backend.route(row.method, path_of(row.target), FakeResponse::text(500, "서버 오류"));
    EXPECT_EQ(invoke(row.command, row.args).error, row.failure) << row.command;
  }
}

TEST_F(AccountFrame, ArgumentsRefusedBeforeTheToken) {
  // Signed out first, then signed in: the argument's own text either way, and no request.
  for (bool signed_in : {false, true}) {
    if (signed_in) sign_in();
    // Comes after sign_in(), so that anything sent while signing in would not count in the check
    // that ends the pass.
    backend.clear_requests();
    EXPECT_EQ(invoke("account_settings_update").error, "변경할 알림 설정이 없습니다.");
    // Null settings are treated as absent, so two nulls fail in the same way as no arguments at
    // all.
    EXPECT_EQ(invoke("account_settings_update", {{"notificationsEnabled", nullptr}, {"communityEmailEnabled", nullptr}})
                  .error,
              "변경할 알림 설정이 없습니다.");
    EXPECT_EQ(invoke("account_notification_read", {{"id", "12345"}}).error, "알림 ID 형식이 올바르지 않습니다");
    // days must be a whole number that fits 32 unsigned bits: 4294967296 is one above the largest
    // value command_rows() sends. The wording of these refusals is not pinned, only that they
    // fail.
    for (auto days : {json::value(-1), json::value(7.5), json::value("7"), json::value(4294967296LL)})
      EXPECT_FALSE(invoke("account_usage", {{"days", days}}).ok) << json::write(days);
    for (auto id : {json::value(nullptr), json::value(12)})
      EXPECT_FALSE(invoke("account_notification_read", {{"id", id}}).ok) << json::write(id);
    EXPECT_FALSE(invoke("account_notification_read").ok);
    // The string "true" is not taken for a boolean.
    EXPECT_FALSE(invoke("account_settings_update", {{"notificationsEnabled", "true"}}).ok);
    EXPECT_TRUE(backend.requests().empty());
  }
}

TEST(NotificationId, Forms) {
  const std::string canonical = "3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  struct Case {
    std::string input;
    bool accepted;
  };
  // Accepted forms differ in letter case, outer blanks, braces, prefix or missing hyphens, and all
  // must come out as the one canonical text. The row of 32 decimal digits has the right length,
  // but its 13th digit is 3 where the accepted ids have 4. The last row is the canonical id with
  // one digit too many.
  const std::vector<Case> cases = {
      {canonical, true},
      {"  3F1B2C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D  ", true},
      {"3f1b2c4d5e6f4a7b8c9d0e1f2a3b4c5d", true},
      {"{3f1b2c4d-5e6f-4a7b-8c9d-0E1F2A3B4C5D}", true},
      {"urn:uuid:3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", true},
      {"\t{3F1B2C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D}\n", true},
      // Refused: version 1, an upper-case URN prefix, a braced 32-digit form,
      // blanks, digits, a wrong dash, a non-hex digit.
      {"3f1b2c4d-5e6f-1a7b-8c9d-0e1f2a3b4c5d", false},
      {"URN:UUID:3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", false},
      {"{3f1b2c4d5e6f4a7b8c9d0e1f2a3b4c5d}", false},
      {"", false},
      {"   ", false},
      {"12345678901234567890123456789012", false},
      {"3f1b2c4d-5e6f4-a7b-8c9d-0e1f2a3b4c5d", false},
      {"3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5g", false},
      {"3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d0", false},
  };
  for (const auto& c : cases) {
    auto got = account::normalize_notification_id(c.input);
    if (c.accepted) EXPECT_EQ(got, canonical) << c.input;
    else EXPECT_EQ(got, std::nullopt) << c.input;
  }
}

TEST_F(AccountFrame, NotificationFormsGiveOnePath) {
  sign_in();
  // The wildcard takes whatever stands in the id's place, so a wrongly written id would still be
  // answered; only the target check at the end shows that it was normalized. The 204 also covers
  // the empty success, which this command returns as null.
  backend.route("PATCH", "/users/me/notifications/*/read", FakeResponse::empty(204));
  for (auto id : {" 3F1B2C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D ", "{3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d}",
                  "urn:uuid:3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"}) {
    backend.clear_requests();
    auto r = invoke("account_notification_read", {{"id", id}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    auto sent = backend.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/users/me/notifications/3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d/read");
  }
}

}  // namespace
}  // namespace vq
