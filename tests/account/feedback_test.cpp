// Answer ratings and AI-content reports: the checks in their order, the
// bodies as sent, and the reply reading of POST /feedback.
#include "account/feedback.hpp"
#include "auth/auth_fixture.hpp"
#include "support/error_text.hpp"

namespace vq {
namespace {

using test::FakeResponse;

// Sends answer ratings and AI-content reports through their commands to a fake back end, and
// compares each outcome with an expected text. The helper below folds a call into one string, the
// body sent or the refusal, so a table row can state either. Rows that expect a body need
// sign_in() first, because a valid call without a session ends in the sign-in error. Later tests
// vary the back end's answer instead of the arguments, and the last one calls the validators
// directly.
struct Feedback : test::AuthFixture {
  // The body sent, or "ERR:" + the failure (then nothing may have been sent).
  std::string sent(std::string_view command, json::object args) {
    // Requests left from an earlier row would break the count below and make requests[0] belong to
    // another call.
    backend.clear_requests();
    backend.route("POST", "/feedback", FakeResponse::json(200, json::object{{"id", "fb-1"}}));
    auto r = invoke(command, std::move(args));
    auto requests = backend.requests();
    // A refusal must come before the network, so an "ERR:" row also proves that its check ran
    // before the request.
    if (!r.ok) {
      EXPECT_TRUE(requests.empty()) << command << ": " << r.error;
      return "ERR:" + r.error;
    }
    EXPECT_EQ(json::write(r.value), R"({"id":"fb-1"})");
    EXPECT_EQ(requests.size(), 1u);
    // EXPECT_EQ does not stop the function, so an empty list has to be caught here before
    // requests[0] is read.
    if (requests.empty()) return "";
    EXPECT_EQ(requests[0].target, "/feedback");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer acc-1");
    return requests[0].body;
  }
};

// Takes the base by value, so a table's const base stays as it was. An existing key is overwritten
// and a new one added: {"rating", "down"} replaces "up". A nullptr leaves the member present as
// null, it does not remove it.
json::object with(json::object base, std::initializer_list<std::pair<std::string_view, json::value>> more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// One byte per character, so the limit rows mean the same whether bytes or characters are counted.
// The parentheses matter: braces would select the initializer-list constructor.
std::string chars(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST_F(Feedback, Ratings) {
  sign_in();
  // Valid as it stands, so a refused row fails because of the members it changes.
  const json::object base = {{"taskId", "task-1"}, {"rating", "up"}, {"source", "agent"}};
  struct Case {
    json::object args;
    std::string expected;
  };
  // Bodies are compared as text, which also fixes the member order. Values are trimmed but case
  // counts: " up " passes, "Up" does not. Blank or null optional members drop out of the body, and
  // mode travels inside snapshot, which is sent as {} without it. The length rows sit on the
  // edges: a source of 64 characters passes and 65 fails, a taskId of 128 passes, a messageId of
  // 129 fails.
  const std::vector<Case> cases = {
      {with(base, {{"rating", " up "}}), R"({"taskId":"task-1","rating":"up","source":"agent","snapshot":{}})"},
      {with(base, {{"rating", "Up"}}), "ERR:rating은 up 또는 down만 가능합니다"},
      {with(base, {{"rating", "UP"}}), "ERR:rating은 up 또는 down만 가능합니다"},
      // The rating is checked before the task id.
      {with(base, {{"rating", "meh"}, {"taskId", " "}}), "ERR:rating은 up 또는 down만 가능합니다"},
      {with(base, {{"rating", "down"}, {"mode", " chat "}, {"platform", "autocad"}, {"messageId", "m:1"},
                   {"sessionId", "s.1"}}),
       R"({"taskId":"task-1","rating":"down","source":"agent","platform":"autocad","messageId":"m:1","sessionId":"s.1","snapshot":{"mode":"chat"}})"},
      {with(base, {{"messageId", nullptr}, {"platform", "  "}}),
       R"({"taskId":"task-1","rating":"up","source":"agent","snapshot":{}})"},
      {with(base, {{"messageId", json::value(chars(129))}}), "ERR:messageId 형식이 올바르지 않습니다"},
      {with(base, {{"taskId", "   "}}), "ERR:taskId가 비어 있습니다"},
      {with(base, {{"taskId", "a/b"}}), "ERR:taskId 형식이 올바르지 않습니다"},
      {with(base, {{"taskId", "a b"}}), "ERR:taskId 형식이 올바르지 않습니다"},
      {with(base, {{"taskId", "작업"}}), "ERR:taskId 형식이 올바르지 않습니다"},
      {with(base, {{"taskId", json::value(chars(128, 'T'))}}),
       R"({"taskId":")" + chars(128, 'T') + R"(","rating":"up","source":"agent","snapshot":{}})"},
      {with(base, {{"source", json::value(chars(65))}}), "ERR:source 형식이 올바르지 않습니다"},
      {with(base, {{"source", json::value(chars(64))}}),
       R"({"taskId":"task-1","rating":"up","source":")" + chars(64) + R"(","snapshot":{}})"},
      {with(base, {{"platform", json::value(chars(33))}}), "ERR:platform 형식이 올바르지 않습니다"},
      {with(base, {{"sessionId", "s?1"}}), "ERR:sessionId 형식이 올바르지 않습니다"},
      {with(base, {{"mode", json::value(chars(33))}}), "ERR:mode 형식이 올바르지 않습니다"},
  };
  for (const auto& c : cases) EXPECT_EQ(sent("feedback_submit", c.args), c.expected) << json::write(c.args);
  // Wrong JSON types are refused before the body runs.
  backend.clear_requests();
  // Null is accepted for an optional member such as messageId above, but not for the required
  // rating.
  EXPECT_FALSE(invoke("feedback_submit", with(base, {{"rating", nullptr}})).ok);
  EXPECT_FALSE(invoke("feedback_submit", with(base, {{"mode", 3}})).ok);
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(Feedback, Reports) {
  sign_in();
  // An image report, identified by its assetId; the rows that set assetId to null take that
  // identification away.
  const json::object base = {{"taskId", "render-1"}, {"surface", "render"}, {"category", "hate"},
                             {"contentType", "image"}, {"assetId", "asset-1"}};
  // The rating "down" and the source are filled in by the command, since no row passes them. The
  // body is split into head and snap because platform and messageId, when given, stand between the
  // two.
  const std::string head = R"({"taskId":"render-1","rating":"down","source":"ai_content_report",)";
  const std::string snap = R"("snapshot":{"kind":"inappropriate_ai_content","reportVersion":1,"surface":"render",)";
  struct Case {
    json::object args;
    std::string expected;
  };
  // Trimming takes the outer blanks of a comment and keeps its inner newline and tab. A comment of
  // 1000 characters passes and 1001 fails; contentText fails at 4001. An image report without
  // assetId is refused even with a contextId, while a mixed one passes on contentText alone.
  const std::vector<Case> cases = {
      {base, head + snap + R"("category":"hate","contentType":"image","assetId":"asset-1"}})"},
      {with(base, {{"surface", " render "}, {"category", " self_harm "}, {"contentType", " image "},
                   {"platform", "rhino"}, {"messageId", "m-1"}, {"mode", "edit"}, {"comment", " 줄\n바꿈\t탭 "},
                   {"contentText", "문구"}, {"contextId", "ctx-1"}}),
       head + R"("platform":"rhino","messageId":"m-1",)" + snap +
           R"("category":"self_harm","contentType":"image","mode":"edit","comment":"줄\n바꿈\t탭","contentText":"문구","assetId":"asset-1","contextId":"ctx-1"}})"},
      // The surface is checked before everything else.
      {with(base, {{"surface", "chat"}, {"category", "nope"}, {"taskId", ""}}), "ERR:surface는 render만 가능합니다"},
      {with(base, {{"category", "Hate"}}), "ERR:지원하지 않는 AI 콘텐츠 신고 분류입니다"},
      {with(base, {{"contentType", "IMAGE"}}), "ERR:contentType은 text, image 또는 mixed만 가능합니다"},
      {with(base, {{"comment", json::value(chars(1000, 'c'))}}),
       head + snap + R"("category":"hate","contentType":"image","comment":")" + chars(1000, 'c') +
           R"(","assetId":"asset-1"}})"},
      {with(base, {{"comment", json::value(chars(1001, 'c'))}}), "ERR:comment는 1000자 이하여야 합니다"},
      {with(base, {{"comment", "벨\x07"}}), "ERR:comment에 허용되지 않는 제어 문자가 있습니다"},
      {with(base, {{"contentText", "x\xc2\x85" "x"}}), "ERR:contentText에 허용되지 않는 제어 문자가 있습니다"},
      {with(base, {{"contentText", json::value(chars(4001, 'x'))}}), "ERR:contentText는 4000자 이하여야 합니다"},
      {with(base, {{"contentType", "text"}, {"contentText", "  "}}),
       "ERR:텍스트 AI 콘텐츠 신고에는 contentText가 필요합니다"},
      {with(base, {{"assetId", nullptr}, {"contextId", "ctx-1"}}), "ERR:신고할 AI 콘텐츠 식별 정보가 없습니다"},
      {with(base, {{"contentType", "mixed"}, {"assetId", nullptr}, {"contentText", "설명"}}),
       head + snap + R"("category":"hate","contentType":"mixed","contentText":"설명"}})"},
      // The content check comes before the task id.
      {with(base, {{"taskId", "bad id"}, {"contentType", "text"}}),
       "ERR:텍스트 AI 콘텐츠 신고에는 contentText가 필요합니다"},
      {with(base, {{"taskId", "bad id"}}), "ERR:taskId 형식이 올바르지 않습니다"},
      {with(base, {{"assetId", "a/b"}}), "ERR:assetId 형식이 올바르지 않습니다"},
      {with(base, {{"mode", json::value(chars(33))}}), "ERR:mode 형식이 올바르지 않습니다"},
  };
  for (const auto& c : cases) EXPECT_EQ(sent("ai_content_report_submit", c.args), c.expected) << json::write(c.args);
}

TEST_F(Feedback, ChecksComeBeforeTheToken) {
  // Nobody is signed in during this test, so getting the rating's error shows that the arguments
  // are judged before the session is asked for.
  EXPECT_EQ(invoke("feedback_submit", {{"taskId", "t"}, {"rating", "Up"}, {"source", "agent"}}).error,
            "rating은 up 또는 down만 가능합니다");
  EXPECT_EQ(invoke("ai_content_report_submit",
                   {{"taskId", "t"}, {"surface", "render"}, {"category", "other"}, {"contentType", "text"}})
                .error,
            "텍스트 AI 콘텐츠 신고에는 contentText가 필요합니다");
  // The first call again with a valid rating: now the missing sign-in is what stops it.
  EXPECT_EQ(invoke("feedback_submit", {{"taskId", "t"}, {"rating", "up"}, {"source", "agent"}}).error,
            "로그인이 필요합니다");
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(Feedback, ReplyReading) {
  sign_in();
  // Valid arguments throughout, so the differences below come from the back end's answer alone.
  const json::object args = {{"taskId", "t"}, {"rating", "up"}, {"source", "agent"}};
  struct Row {
    FakeResponse answer;
    std::string expected;  // a prefix when it ends with ": "
  };
  // The body of an error answer follows the status after " - "; with an empty body the separator
  // goes too. A success status with a body that is no JSON is a parse failure.
  const std::vector<Row> rows = {
      {FakeResponse::text(500, "word"), "피드백 전송 실패 (HTTP 500) - word"},
      {FakeResponse::text(400, ""), "피드백 전송 실패 (HTTP 400)"},
      {FakeResponse::text(200, "<html>"), "피드백 응답 파싱 실패: "},
  };
  for (const auto& row : rows) {
    backend.route("POST", "/feedback", row.answer);
    auto got = invoke("feedback_submit", args).error;
    // The parser's own wording follows the prefix and is deliberately left open here.
    if (row.expected.ends_with(": ")) EXPECT_TRUE(got.starts_with(row.expected)) << got;
    else EXPECT_EQ(got, row.expected);
  }
  // An empty success reply: the back end took it.
  backend.route("POST", "/feedback", FakeResponse::empty(204));
  auto r = invoke("feedback_submit", args);
  ASSERT_TRUE(r.ok) << r.error;
  // Null stands for success without a value; the empty body is not handed on as broken JSON.
  EXPECT_TRUE(r.value.is_null());
  // A body cut short after a success status reads as the feedback parse failure.
  backend.route("POST", "/feedback", [](const test::RecordedRequest&) {
    // The whole text is valid JSON, so the call would succeed if the cut did not take effect.
    auto a = FakeResponse::text(200, R"({"id":"fb-1","long":"xxxxxxxx"})");
    a.abort_after = 5;
    return a;
  });
  EXPECT_TRUE(invoke("feedback_submit", args).error.starts_with("피드백 응답 파싱 실패: "));
  backend.route("POST", "/feedback", [](const test::RecordedRequest&) {
    FakeResponse a;
    // No status arrives at all, so the failure is worded as one of sending, with no HTTP number in
    // it.
    a.drop = true;
    return a;
  });
  EXPECT_TRUE(invoke("feedback_submit", args).error.starts_with("피드백 전송 실패: "));
}

TEST(FeedbackChecks, Functions) {
  // The limit applies after trimming: the argument has 11 characters with its blanks and 9
  // without, against a limit of 10. The four punctuation marks shown are allowed in an id.
  EXPECT_EQ(account::validate_feedback_id(" a.b:c_d-1 ", 10, "x"), "a.b:c_d-1");
  EXPECT_EQ(test::error_text_of([] { account::validate_feedback_id("abc", 2, "label"); }),
            "label 형식이 올바르지 않습니다");
  EXPECT_EQ(account::validate_optional_feedback_id(std::nullopt, 5, "x"), std::nullopt);
  // A blank optional id counts as absent, not as malformed.
  EXPECT_EQ(account::validate_optional_feedback_id(std::string(" \t"), 5, "x"), std::nullopt);
  EXPECT_EQ(account::validate_feedback_text(std::string("  \n "), 5, "x"), std::nullopt);
  // Scalars, not bytes: five Hangul syllables fit a limit of five.
  EXPECT_EQ(account::validate_feedback_text(std::string(" 가나다라마 "), 5, "x"), "가나다라마");
  // Line breaks are the control characters a text may hold, along with the tab in the report rows;
  // CR LF is kept as it came.
  EXPECT_EQ(account::validate_feedback_text(std::string("a\r\nb"), 5, "x"), "a\r\nb");
  // DEL lies above the C0 range, so a check for codes below 0x20 would miss it.
  EXPECT_EQ(test::error_text_of([] { account::validate_feedback_text(std::string("a\x7f"), 5, "x"); }),
            "x에 허용되지 않는 제어 문자가 있습니다");
  EXPECT_EQ(account::validate_report_content_type(" mixed "), "mixed");
  // An empty type gets the same refusal as an unknown one; there is no default.
  EXPECT_EQ(test::error_text_of([] { account::validate_report_content_type(""); }),
            "contentType은 text, image 또는 mixed만 가능합니다");
}

}  // namespace
}  // namespace vq
