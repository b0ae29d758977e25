// Likes, reports, moderation, the community profile and notifications, and
// comments, driven through the command table as the user interface calls them.
#include <set>

#include "auth/auth_fixture.hpp"

namespace vq {
namespace {

using test::FakeResponse;

// One valid call of a command together with the request it must send and the label its failures
// carry. EveryCommand checks all of these fields, while EmptySuccessReplies uses the call and its
// route and checks only how an empty reply is taken.
struct Row {
  std::string command;
  json::object args;
  std::string method;
  std::string target;  // path and query, as sent
  std::string body;    // "" for none
  // When true, the command is refused before anything is sent while signed out, and carries the
  // bearer header once signed in. When false, the request goes out without an authorization
  // header, even in the signed-in pass.
  bool token;
  // Opens the error text of a failed request, as in "커뮤니티 신고 실패 (HTTP 500) - 서버 오류".
  std::string action;
};

const std::vector<Row>& rows() {
  // Some arguments are padded on purpose: " p-1 " and " n-1 " must reach the path trimmed, and the
  // cursor " c 1&2 " must be trimmed and then encoded to c+1%262. Commands that send {} as the
  // body are kept apart from those that send no body at all.
  static const std::vector<Row> r = {
      {"community_post_react", {{"postId", " p-1 "}}, "POST", "/community/posts/p-1/reactions", R"({"value":"like"})",
       true, "커뮤니티 좋아요"},
      {"community_post_report", {{"postId", "p-1"}, {"reason", "abuse"}, {"note", "욕설이 있습니다"}}, "POST",
       "/community/posts/p-1/reports", R"({"reason":"abuse","note":"욕설이 있습니다"})", true, "커뮤니티 신고"},
      {"community_admin_pin_post", {{"postId", "p-1"}, {"pinned", true}}, "PATCH", "/admin/community/posts/p-1/pin",
       R"({"pinned":true})", true, "커뮤니티 관리자 고정"},
      {"community_admin_delete_post", {{"postId", "p-1"}}, "DELETE", "/admin/community/posts/p-1", "", true,
       "커뮤니티 관리자 삭제"},
      {"community_profile_get", {}, "GET", "/community/profile/me", "", true, "커뮤니티 프로필 조회"},
      {"community_profile_update", {{"publicNickname", "도면왕"}}, "PATCH", "/community/profile/me",
       R"({"publicNickname":"도면왕"})", true, "커뮤니티 프로필 저장"},
      {"community_notifications", {}, "GET", "/community/notifications", "", true, "커뮤니티 알림 조회"},
      {"community_notification_read", {{"id", " n-1 "}}, "PATCH", "/community/notifications/n-1/read", "{}", true,
       "커뮤니티 알림 읽음 처리"},
      {"community_notifications_read_all", {}, "PATCH", "/community/notifications/read-all", "{}", true,
       "커뮤니티 알림 모두 읽음 처리"},
      {"community_comments_list", {{"postId", "p-1"}, {"cursor", " c 1&2 "}, {"limit", 20}}, "GET",
       "/community/posts/p-1/comments?cursor=c+1%262&limit=20", "", false, "커뮤니티 댓글 조회"},
      {"community_comment_create", {{"postId", "p-1"}, {"body", "좋은 글이네요"}, {"parentId", "c-9"}}, "POST",
       "/community/posts/p-1/comments", R"({"body":"좋은 글이네요","parentId":"c-9"})", true, "커뮤니티 댓글 등록"},
      {"community_comment_delete", {{"commentId", "c-9"}}, "DELETE", "/community/comments/c-9", "", true,
       "커뮤니티 댓글 삭제"},
      {"community_prompt_comments_list", {{"promptId", "pr-1"}}, "GET", "/community-prompts/pr-1/comments", "", false,
       "커뮤니티 프롬프트 댓글 조회"},
      {"community_prompt_comment_create", {{"promptId", "pr-1"}, {"content", "잘 씁니다"}}, "POST",
       "/community-prompts/pr-1/comments", R"({"content":"잘 씁니다"})", true, "커뮤니티 프롬프트 댓글 작성"},
  };
  return r;
}

// Routes are registered by path alone, so the query is cut off here. For a target without '?',
// find returns npos and substr then keeps the whole string.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

struct CommunityActions : test::AuthFixture {
  // The one request a command sent, or "ERR:" + its failure (then nothing
  // may have been sent).
  std::string sent_body(std::string_view command, json::object args, std::string_view method, std::string path) {
    // Forget the requests of earlier calls, so that the count below covers this command only.
    backend.clear_requests();
    backend.route(std::string(method), path, FakeResponse::json(200, json::object{{"ok", true}}));
    auto r = invoke(command, std::move(args));
    auto sent = backend.requests();
    if (!r.ok) {
      // The EXPECT forms are used because a gtest ASSERT returns without a value, which a function
      // returning a string does not allow.
      EXPECT_TRUE(sent.empty()) << command << ": " << r.error;
      return "ERR:" + r.error;
    }
    EXPECT_EQ(sent.size(), 1u) << command;
    // A wrong count does not stop the function, so the empty case is guarded before the first
    // element is read.
    return sent.empty() ? "" : sent[0].body;
  }
};

TEST_F(CommunityActions, EveryCommand) {
  // Compared as text with the written result, so it is kept compact. The relative imageUrl must
  // come back as it is, not made absolute.
  const std::string reply = R"({"id":"x","items":[1,"two"],"imageUrl":"/a.png"})";
  for (bool signed_in : {false, true}) {
    // The signed-out pass has to come first: signing in lasts for the rest of the test, and
    // nothing here signs out again.
    if (signed_in) sign_in();
    for (const auto& row : rows()) {
      auto path = path_of(row.target);
      // Success: the JSON comes back unchanged.
      backend.clear_requests();
      // In the second pass this also replaces the 500 reply that the first pass left on the same
      // route.
      backend.route(row.method, path, FakeResponse::text(200, reply, "application/json"));
      auto r = invoke(row.command, row.args);
      auto sent = backend.requests();
      // A missing sign-in is reported before any request, so the reply checks below do not apply
      // to this row in this pass.
      if (row.token && !signed_in) {
        EXPECT_EQ(r.error, "로그인이 필요합니다") << row.command;
        EXPECT_TRUE(sent.empty()) << row.command;
        continue;
      }
      ASSERT_TRUE(r.ok) << row.command << ": " << r.error;
      EXPECT_EQ(json::write(r.value), reply) << row.command;
      // Must stop the test on a wrong count, because the next lines read sent[0].
      ASSERT_EQ(sent.size(), 1u) << row.command;
      EXPECT_EQ(sent[0].method, row.method) << row.command;
      EXPECT_EQ(sent[0].target, row.target) << row.command;
      EXPECT_EQ(sent[0].body, row.body) << row.command;
      EXPECT_EQ(sent[0].header("authorization"),
                row.token ? std::optional<std::string>("Bearer acc-1") : std::nullopt)
          << row.command;
      // A failure status: the action label and the body.
      backend.route(row.method, path, FakeResponse::text(500, "서버 오류"));
      EXPECT_EQ(invoke(row.command, row.args).error, row.action + " 실패 (HTTP 500) - 서버 오류") << row.command;
    }
  }
}

TEST_F(CommunityActions, EmptySuccessReplies) {
  // Without a sign-in the token rows would fail with the sign-in text and never get as far as the
  // empty reply.
  sign_in();
  // Actions succeed with null on an empty 2xx; creates and reads need their record.
  const std::set<std::string> null_ok = {"community_post_react",         "community_post_report",
                                         "community_admin_pin_post",     "community_admin_delete_post",
                                         "community_profile_update",     "community_notification_read",
                                         "community_notifications_read_all", "community_comment_delete"};
  for (const auto& row : rows()) {
    backend.route(row.method, path_of(row.target), FakeResponse::empty(204));
    auto r = invoke(row.command, row.args);
    if (null_ok.contains(row.command)) {
      ASSERT_TRUE(r.ok) << row.command << ": " << r.error;
      EXPECT_TRUE(r.value.is_null()) << row.command;
    } else {
      // Only the prefix is compared; the detail after it is left open.
      EXPECT_TRUE(r.error.starts_with("응답 파싱 실패: ")) << row.command << ": " << r.error;
    }
  }
}

TEST_F(CommunityActions, ReportsAndPins) {
  sign_in();
  const std::string reports = "/community/posts/p-1/reports";
  // Every third character is a one-byte "b" and the others are three-byte Hangul, so a limit
  // counted in bytes would cut elsewhere. The expected 1000 characters take 334 + 666 * 3 = 2332
  // bytes.
  std::string note1500;
  for (int i = 0; i < 1500; ++i) note1500 += (i % 3) ? "가" : "b";
  std::string note1000;
  for (int i = 0; i < 1000; ++i) note1000 += (i % 3) ? "가" : "b";
  struct Case {
    json::object args;
    std::string want;
  };
  // The reason is trimmed but then matched exactly, so "Spam" and "off-topic" are refused. An
  // absent, null or blank note is sent as null; in other notes CRLF becomes a single newline and
  // control characters such as \x01 are dropped. The last case has both a bad post id and a bad
  // reason, and the id is reported.
  const std::vector<Case> cases = {
      {{{"postId", "p-1"}, {"reason", " spam "}}, R"({"reason":"spam","note":null})"},
      {{{"postId", "p-1"}, {"reason", "other"}, {"note", nullptr}}, R"({"reason":"other","note":null})"},
      {{{"postId", "p-1"}, {"reason", "unsafe"}, {"note", " \t \t "}}, R"({"reason":"unsafe","note":null})"},
      {{{"postId", "p-1"}, {"reason", "copyright"}, {"note", "첫 줄\r\n둘째\x01 줄"}},
       R"({"reason":"copyright","note":"첫 줄\n둘째 줄"})"},
      {{{"postId", "p-1"}, {"reason", "off_topic"}, {"note", note1500}},
       R"({"reason":"off_topic","note":")" + note1000 + R"("})"},
      {{{"postId", "p-1"}, {"reason", "Spam"}}, "ERR:지원하지 않는 신고 사유입니다"},
      {{{"postId", "p-1"}, {"reason", "off-topic"}}, "ERR:지원하지 않는 신고 사유입니다"},
      {{{"postId", "p-1"}, {"reason", ""}}, "ERR:지원하지 않는 신고 사유입니다"},
      {{{"postId", "p/1"}, {"reason", "nope"}}, "ERR:게시글 ID 형식이 올바르지 않습니다"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sent_body("community_post_report", c.args, "POST", reports), c.want) << json::write(c.args);

  // The same like twice: the same body twice.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(sent_body("community_post_react", {{"postId", "p-1"}}, "POST", "/community/posts/p-1/reactions"),
              R"({"value":"like"})");
  // Unpinning sends an explicit false through the same command and path as pinning.
  EXPECT_EQ(sent_body("community_admin_pin_post", {{"postId", "p-1"}, {"pinned", false}}, "PATCH",
                      "/admin/community/posts/p-1/pin"),
            R"({"pinned":false})");
  // The string "true" is not converted to a boolean; the argument reader refuses it.
  EXPECT_TRUE(sent_body("community_admin_pin_post", {{"postId", "p-1"}, {"pinned", "true"}}, "PATCH",
                        "/admin/community/posts/p-1/pin")
                  .starts_with("ERR:invalid args"));
  // The reply's own text is passed on to the user after the action label and the status.
  backend.route("DELETE", "/admin/community/posts/p-1", FakeResponse::text(403, "관리자만 가능합니다"));
  EXPECT_EQ(invoke("community_admin_delete_post", {{"postId", "p-1"}}).error,
            "커뮤니티 관리자 삭제 실패 (HTTP 403) - 관리자만 가능합니다");
}

TEST_F(CommunityActions, Nicknames) {
  sign_in();
  const std::string bad = "ERR:닉네임은 2~24자의 한글, 영문, 숫자, 밑줄, 하이픈만 허용됩니다";
  // Too long a nickname is cut to 24 characters and sent, whereas one that is too short is
  // refused.
  const std::string thirty(30, 'a');
  struct Case {
    std::string in;
    std::string want;  // the nickname sent, or the failure
  };
  // Tabs are removed before the check, so "a\tb" is sent as "ab" and "\t\t" ends up empty and is
  // refused. A space or newline inside the name is not removed and makes it invalid. Cyrillic and
  // accented letters are accepted and sent unchanged.
  const std::vector<Case> cases = {
      {" 김설계 ", "김설계"},
      {"a", bad},
      {"ab_01-x", "ab_01-x"},
      {thirty, std::string(24, 'a')},
      {"a\tb", "ab"},
      {"a b", bad},
      {"a\nb", bad},
      {"Иван", "Иван"},
      {"Jérôme", "Jérôme"},
      {"a.b", bad},
      {"\t\t", bad},
  };
  for (const auto& c : cases) {
    auto got = sent_body("community_profile_update", {{"publicNickname", c.in}}, "PATCH", "/community/profile/me");
    // Only a sent body is JSON; a failure text is compared as it stands.
    if (!got.starts_with("ERR:")) got = json::parse(got).at("publicNickname").as_string().c_str();
    EXPECT_EQ(got, c.want) << c.in;
  }
  // The routed path is the one an empty id would produce, but the id check refuses the call before
  // a request is made.
  EXPECT_EQ(sent_body("community_notification_read", {{"id", ""}}, "PATCH", "/community/notifications//read"),
            "ERR:알림 ID 형식이 올바르지 않습니다");
}

TEST_F(CommunityActions, Comments) {
  sign_in();
  const std::string comments = "/community/posts/p-1/comments";
  // The CRLF at index 10 has to count as one character. If the text were cut to 5000 before CRLF
  // became a newline, only 4999 characters would be left, one fewer than the expected body holds.
  std::string long6000;
  for (int i = 0; i < 6000; ++i) long6000 += (i == 10) ? "\r\n" : "가";
  std::string want5000;
  // The newline is written as a backslash and an n because the expected text is JSON, where it is
  // escaped.
  for (int i = 0; i < 5000; ++i) want5000 += (i == 10) ? "\\n" : "가";
  struct Case {
    json::object args;
    std::string want;
  };
  // A null or absent parentId is sent as null, but an empty one is an invalid id. The body is
  // checked before the parent, so an empty body with a bad parentId reports the body. A body of
  // blanks and control characters counts as empty.
  const std::vector<Case> cases = {
      {{{"postId", "p-1"}, {"body", long6000}}, R"({"body":")" + want5000 + R"(","parentId":null})"},
      {{{"postId", "p-1"}, {"body", "  abc"}, {"parentId", "  abc  "}}, R"({"body":"abc","parentId":"abc"})"},
      {{{"postId", "p-1"}, {"body", "abc"}, {"parentId", nullptr}}, R"({"body":"abc","parentId":null})"},
      {{{"postId", "p-1"}, {"body", "abc"}, {"parentId", ""}}, "ERR:댓글 ID 형식이 올바르지 않습니다"},
      {{{"postId", "p-1"}, {"body", " \t\x01\x7f "}}, "ERR:댓글 내용을 입력해 주세요"},
      {{{"postId", "p-1"}, {"body", ""}, {"parentId", "bad id"}}, "ERR:댓글 내용을 입력해 주세요"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sent_body("community_comment_create", c.args, "POST", comments), c.want) << json::write(c.args).substr(0, 80);

  // Prompt comments: trimmed and cut, their tabs kept.
  const std::string prompt = "/community-prompts/pr-1/comments";
  // Unlike a post comment, the inner CRLF is kept here as well; only the blanks at both ends go.
  EXPECT_EQ(sent_body("community_prompt_comment_create", {{"promptId", "pr-1"}, {"content", "  a\tb\r\nc "}}, "POST",
                      prompt),
            R"({"content":"a\tb\r\nc"})");
  EXPECT_EQ(sent_body("community_prompt_comment_create", {{"promptId", "pr-1"}, {"content", std::string(5001, 'x')}},
                      "POST", prompt),
            R"({"content":")" + std::string(5000, 'x') + R"("})");
  EXPECT_EQ(sent_body("community_prompt_comment_create", {{"promptId", "pr-1"}, {"content", " \n "}}, "POST", prompt),
            "ERR:댓글 내용을 입력해 주세요");

  // The comment page: cursor up to 400 bytes, blanks left out, limit clamped.
  std::string hangul134;
  // 134 Hangul characters take 402 bytes in UTF-8, just over the limit, although they are far
  // fewer than 400 characters.
  for (int i = 0; i < 134; ++i) hangul134 += "가";
  struct Page {
    json::object args;
    std::string want;  // the query sent, or the failure
  };
  // A cursor that is too long is refused, not cut, while a limit out of range is moved to the
  // nearest bound. In the last case both the post id and the cursor are bad, and the id is
  // reported.
  const std::vector<Page> pages = {
      {{{"postId", "p-1"}}, ""},
      {{{"postId", "p-1"}, {"cursor", std::string(400, 'c')}}, "cursor=" + std::string(400, 'c')},
      {{{"postId", "p-1"}, {"cursor", hangul134}}, "ERR:댓글 커서가 올바르지 않습니다"},
      {{{"postId", "p-1"}, {"cursor", "   "}, {"limit", 0}}, "limit=1"},
      {{{"postId", "p-1"}, {"limit", 250}}, "limit=100"},
      {{{"postId", " p-1 "}, {"cursor", "next"}, {"limit", 5}}, "cursor=next&limit=5"},
      {{{"postId", "p.1"}, {"cursor", hangul134}}, "ERR:게시글 ID 형식이 올바르지 않습니다"},
  };
  for (const auto& p : pages) {
    // sent_body returns the request body, which a GET lacks, so this loop makes the call itself
    // and compares the query.
    backend.clear_requests();
    backend.route("GET", comments, FakeResponse::json(200, json::array{}));
    auto r = invoke("community_comments_list", p.args);
    auto sent = backend.requests();
    if (!r.ok) {
      EXPECT_EQ("ERR:" + r.error, p.want);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, p.want) << json::write(p.args).substr(0, 80);
  }
}

}  // namespace
}  // namespace vq
