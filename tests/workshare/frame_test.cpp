/*
 * Runs workshare commands by name against a fake backend and checks the request each one sends and
 * the text it answers, with failures seen as strings that start with "ERR:". A table holds one row
 * per command form, and one test takes the rows through the same steps, first signed out and then
 * signed in. The other tests cover path building, the id rule, time-outs, the account guard and
 * the cache steps that write to the local database. The backend's routes and request log are
 * shared within a test, so the log is cleared before a count that must be exact.
 */
#include <gtest/gtest.h>

#include "api/send_mode.hpp"
#include "support/error_text.hpp"
#include "util/log.hpp"
#include "workshare/frame.hpp"
#include "workshare/workshare_fixture.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

// One row per workshare command that follows the frame. Every row is run
// through the same cases: bad path ids and a signed-out user (nothing is
// sent), then the wire form and the answers 200, 404, empty 2xx and 204.
struct FrameRow {
  std::string command;
  std::string args;                   // valid arguments, a JSON object
  std::vector<std::string> path_ids;  // arguments placed into the path, in path order
  std::string method;
  // May carry a query string. The sent target is compared with all of it, while the fake backend
  // is routed by the part before the question mark.
  std::string path;                   // as sent
  std::optional<std::string> body;    // exact bytes; nothing: no body at all
  std::string status_text;            // the 404 text for an empty error body
  bool detail = false;                // the error body's detail is appended
  bool empty_is_null = false;         // an empty 2xx answers null, else the parse failure
  bool passes_through = true;         // the answer is the result, unchanged
  // Expected error text without the "ERR:" prefix, which the test adds.
  std::string signed_out = "로그인이 필요합니다";
};

// The arguments are chosen so that the body differs from them where a command changes its input.
// Names, comment text, questions, time zones and the invitation token are trimmed, a tab inside a
// version title is removed, and the invited email is lowercased. Shape text and colors are sent
// untouched, even when empty or blank. Repeated parent ids are kept as given.
const std::vector<FrameRow>& frame_rows() {
  // Body bytes are exact, so key order and number form count. Lane creation takes height first but
  // sends name first. Coordinates and sizes go out as floating point, 1 becoming 1.0, while a
  // lane's order stays an integer and a comment's anchorPosition passes unchanged. Optional values
  // differ too: limit 0 gives "?limit=0" but null gives no query, and summon is sent only when
  // true. A shape update does not send the kind it was given.
  static const std::vector<FrameRow> rows = {
      {"workshare_projects", "{}", {}, "GET", "/send-mode/projects", std::nullopt, "프로젝트 조회 실패 (HTTP 404)"},
      {"workshare_project_create", R"({"name":"  설계 A  "})", {}, "POST", "/send-mode/projects",
       R"({"name":"설계 A","visibility":"private"})", "프로젝트 생성 실패 (HTTP 404)"},
      {"workshare_project_rename", R"({"projectId":"p-1_x","name":" 새 이름 "})", {"projectId"}, "PATCH",
       "/send-mode/projects/p-1_x", R"({"name":"새 이름"})", "프로젝트 수정 실패 (HTTP 404)", false, true},
      {"workshare_project_delete", R"({"projectId":"p-1_x"})", {"projectId"}, "DELETE", "/send-mode/projects/p-1_x",
       std::nullopt, "프로젝트 삭제 실패 (HTTP 404)", false, true},
      {"workshare_project_leave", R"({"projectId":"p-1_x"})", {"projectId"}, "DELETE",
       "/send-mode/projects/p-1_x/members/me", std::nullopt, "작업공간 나가기 실패 (HTTP 404)", true, true},
      {"workshare_trash_empty", "{}", {}, "POST", "/send-mode/trash/empty", std::nullopt,
       "휴지통 비우기 실패 (HTTP 404)", false, true},
      {"workshare_graph", R"({"projectId":"p-1_x"})", {"projectId"}, "GET", "/send-mode/projects/p-1_x/graph",
       std::nullopt, "그래프 조회 실패 (HTTP 404)"},
      {"workshare_storage_quota", R"({"projectId":"p-1_x"})", {"projectId"}, "GET",
       "/send-mode/projects/p-1_x/storage-quota", std::nullopt, "용량 조회 실패 (HTTP 404)"},
      // Editing together: graph edits, comments, canvas shapes, phase lanes.
      {"workshare_update_parents",
       R"({"projectId":"p-1_x","versionId":"v-1","parentNodeIds":["v-0","v-0"],"clearParentVersionId":false})",
       {"projectId", "versionId"}, "PATCH", "/send-mode/projects/p-1_x/versions/v-1/parents",
       R"({"parentNodeIds":["v-0","v-0"],"clearParentVersionId":false})", "엣지 저장 실패 (HTTP 404)", false, true},
      {"workshare_update_version", R"({"projectId":"p-1_x","versionId":"v-1","title":" 새\t이름 "})",
       {"projectId", "versionId"}, "PATCH", "/send-mode/projects/p-1_x/versions/v-1", R"({"title":"새이름"})",
       "버전 수정 실패 (HTTP 404)", false, true},
      {"workshare_update_layout", R"({"projectId":"p-1_x","versionId":"v-1","x":1,"y":-2.5})",
       {"projectId", "versionId"}, "PATCH", "/send-mode/projects/p-1_x/versions/v-1/layout",
       R"({"position":{"x":1.0,"y":-2.5}})", "배치 저장 실패 (HTTP 404)", false, true},
      {"workshare_comments", R"({"projectId":"p-1_x"})", {"projectId"}, "GET", "/send-mode/projects/p-1_x/comments",
       std::nullopt, "코멘트 조회 실패 (HTTP 404)"},
      {"workshare_comment_create",
       R"({"projectId":"p-1_x","body":"  좋아요\n ","versionId":"v-1","anchorKind":"model3d",)"
       R"("anchorPosition":{"x":1,"y":2.5,"z":-3,"normal":[0,0,1]},"parentCommentId":"c-0"})",
       {"projectId"}, "POST", "/send-mode/projects/p-1_x/comments",
       R"({"body":"좋아요","versionId":"v-1","anchorKind":"model3d",)"
       R"("anchorPosition":{"x":1,"y":2.5,"z":-3,"normal":[0,0,1]},"parentCommentId":"c-0"})",
       "코멘트 작성 실패 (HTTP 404)"},
      {"workshare_comment_resolve", R"({"projectId":"p-1_x","commentId":"c-1","resolved":false})",
       {"projectId", "commentId"}, "PATCH", "/send-mode/projects/p-1_x/comments/c-1/resolve",
       R"({"resolved":false})", "코멘트 해결 토글 실패 (HTTP 404)", false, true},
      {"workshare_comment_delete", R"({"projectId":"p-1_x","commentId":"c-1"})", {"projectId", "commentId"},
       "DELETE", "/send-mode/projects/p-1_x/comments/c-1", std::nullopt, "코멘트 삭제 실패 (HTTP 404)", false, true},
      {"workshare_shapes", R"({"projectId":"p-1_x"})", {"projectId"}, "GET",
       "/send-mode/projects/p-1_x/canvas-shapes", std::nullopt, "표기 도형 조회 실패 (HTTP 404)"},
      {"workshare_shape_create", R"({"projectId":"p-1_x","kind":"text","x":1,"y":2})", {"projectId"}, "POST",
       "/send-mode/projects/p-1_x/canvas-shapes", R"({"kind":"text","x":1.0,"y":2.0})",
       "표기 도형 작성 실패 (HTTP 404)"},
      {"workshare_shape_update",
       R"({"projectId":"p-1_x","shapeId":"s-1","kind":"rect","height":-4,"width":3,"color":"","body":" 메모 "})",
       {"projectId", "shapeId"}, "PATCH", "/send-mode/projects/p-1_x/canvas-shapes/s-1",
       R"({"width":3.0,"height":-4.0,"color":"","body":" 메모 "})", "표기 도형 저장 실패 (HTTP 404)", false, true},
      {"workshare_shape_delete", R"({"projectId":"p-1_x","shapeId":"s-1"})", {"projectId", "shapeId"}, "DELETE",
       "/send-mode/projects/p-1_x/canvas-shapes/s-1", std::nullopt, "표기 도형 삭제 실패 (HTTP 404)", false, true},
      {"workshare_phase_lanes", R"({"projectId":"p-1_x"})", {"projectId"}, "GET",
       "/send-mode/projects/p-1_x/phase-lanes", std::nullopt, "단계 레인 조회 실패 (HTTP 404)"},
      {"workshare_phase_lane_create",
       R"({"projectId":"p-1_x","height":40,"width":100,"y":1.5,"x":0,"color":" ","order":-2,"name":" 설계 "})",
       {"projectId"}, "POST", "/send-mode/projects/p-1_x/phase-lanes",
       R"({"name":"설계","order":-2,"color":" ","x":0.0,"y":1.5,"width":100.0,"height":40.0})",
       "단계 레인 작성 실패 (HTTP 404)"},
      {"workshare_phase_lane_update", R"({"projectId":"p-1_x","laneId":"l-1","order":3})", {"projectId", "laneId"},
       "PATCH", "/send-mode/projects/p-1_x/phase-lanes/l-1", R"({"order":3})", "단계 레인 저장 실패 (HTTP 404)",
       false, true},
      {"workshare_phase_lane_delete", R"({"projectId":"p-1_x","laneId":"l-1"})", {"projectId", "laneId"}, "DELETE",
       "/send-mode/projects/p-1_x/phase-lanes/l-1", std::nullopt, "단계 레인 삭제 실패 (HTTP 404)", false, true},
      // Sharing: notifications, activities, cursor, guest links, members, questions.
      {"workshare_notifications", "{}", {}, "GET", "/send-mode/notifications", std::nullopt,
       "워크쉐어 알림 조회 실패 (HTTP 404)"},
      {"workshare_notification_read", R"({"id":"n-1"})", {"id"}, "PATCH", "/send-mode/notifications/n-1/read", "{}",
       "워크쉐어 알림 읽음 처리 실패 (HTTP 404)", false, true},
      {"workshare_notifications_read_all", "{}", {}, "PATCH", "/send-mode/notifications/read-all", "{}",
       "워크쉐어 알림 모두 읽음 처리 실패 (HTTP 404)", false, true},
      {"workshare_activities", R"({"projectId":"p-1_x","limit":0})", {"projectId"}, "GET",
       "/send-mode/projects/p-1_x/activities?limit=0", std::nullopt, "활동 이력 조회 실패 (HTTP 404)"},
      {"workshare_activities", R"({"projectId":"p-1_x","limit":null})", {"projectId"}, "GET",
       "/send-mode/projects/p-1_x/activities", std::nullopt, "활동 이력 조회 실패 (HTTP 404)"},
      {"workshare_cursor_update", R"({"projectId":"p-1_x","summon":false,"viewY":-1,"viewX":2.5,"y":2,"x":1})",
       {"projectId"}, "POST", "/send-mode/projects/p-1_x/presence/cursor",
       R"({"x":1.0,"y":2.0,"viewX":2.5,"viewY":-1.0})", "커서 전송 실패 (HTTP 404)", false, true},
      {"workshare_cursor_update", R"({"projectId":"p-1_x","x":1,"y":2,"viewZoom":1.5,"summon":true})",
       {"projectId"}, "POST", "/send-mode/projects/p-1_x/presence/cursor",
       R"({"x":1.0,"y":2.0,"viewZoom":1.5,"summon":true})", "커서 전송 실패 (HTTP 404)", false, true},
      {"workshare_guest_links", R"({"projectId":"p-1_x"})", {"projectId"}, "GET",
       "/send-mode/projects/p-1_x/guest-links", std::nullopt, "게스트 링크 조회 실패 (HTTP 404)"},
      {"workshare_guest_link_create", R"({"projectId":"p-1_x"})", {"projectId"}, "POST",
       "/send-mode/projects/p-1_x/guest-links", "{}", "게스트 링크 생성 실패 (HTTP 404)"},
      {"workshare_guest_link_revoke", R"({"projectId":"p-1_x","linkId":"g-1"})", {"projectId", "linkId"}, "DELETE",
       "/send-mode/projects/p-1_x/guest-links/g-1", std::nullopt, "게스트 링크 회수 실패 (HTTP 404)", false, true},
      {"workshare_members", R"({"projectId":"p-1_x"})", {"projectId"}, "GET", "/send-mode/projects/p-1_x/members",
       std::nullopt, "멤버 조회 실패 (HTTP 404)"},
      {"workshare_member_invite", R"({"projectId":"p-1_x","role":"editor","email":"  Kim@Example.COM "})",
       {"projectId"}, "POST", "/send-mode/projects/p-1_x/invitations",
       R"({"email":"kim@example.com","role":"editor"})", "초대 실패 (HTTP 404)"},
      {"workshare_member_role_update", R"({"projectId":"p-1_x","memberId":"m-1","role":"viewer"})",
       {"projectId", "memberId"}, "PATCH", "/send-mode/projects/p-1_x/members/m-1/role", R"({"role":"viewer"})",
       "멤버 권한 변경 실패 (HTTP 404)", false, true},
      {"workshare_member_remove", R"({"projectId":"p-1_x","memberId":"m-1"})", {"projectId", "memberId"}, "DELETE",
       "/send-mode/projects/p-1_x/members/m-1", std::nullopt, "멤버 제거 실패 (HTTP 404)", false, true},
      {"workshare_invitation_cancel", R"({"projectId":"p-1_x","invitationId":"i-1"})", {"projectId", "invitationId"},
       "DELETE", "/send-mode/projects/p-1_x/invitations/i-1", std::nullopt, "초대 취소 실패 (HTTP 404)", false, true},
      {"workshare_invitation_accept", R"({"token":" tok-1_A\n"})", {}, "POST", "/send-mode/invitations/tok-1_A/accept",
       std::nullopt, "초대 수락 실패 (HTTP 404)", false, true},
      {"workshare_project_ask", R"({"projectId":"p-1_x","timezone":" Asia/Seoul ","question":"\n 면적은? "})",
       {"projectId"}, "POST", "/send-mode/projects/p-1_x/ask", R"({"question":"면적은?","timezone":"Asia/Seoul"})",
       "프로젝트 질문 실패 (HTTP 404)"},
      {"workshare_diff_summary", R"({"projectId":"p-1_x","payload":{"z":1,"a":[true],"m":{"b":null}}})",
       {"projectId"}, "POST", "/send-mode/projects/p-1_x/diff-summary", R"({"z":1,"a":[true],"m":{"b":null}})",
       "AI 요약 실패 (HTTP 404)"},
  };
  return rows;
}

// 65 characters is one more than the longest id allowed. The two ids with a space show that path
// ids are refused and not trimmed, unlike the names in the bodies.
const std::vector<std::string> kBadIds = {"", std::string(65, 'a'), " p1", "p1 ", "a.b", "a/b", "é", "프"};

// Adds the table helpers to the shared fixture, which supplies the backend, the app, the database
// and the sign-in calls.
class Frame : public test::WorkshareFixture {
 protected:
  // Parses anew on each call, so a caller may change the result without touching the row.
  json::object args_of(const FrameRow& row) { return json::parse(row.args).as_object(); }

  // Every bad id in every path argument fails the same way, and nothing goes out.
  void expect_bad_ids_refused(const FrameRow& row) {
    // Rows with no path ids skip the loops and only check that the request log is empty.
    for (const auto& key : row.path_ids)
      for (const auto& bad : kBadIds) {
        // Fresh arguments for each bad value keep the other ids valid, so the refusal can only
        // come from this key.
        auto args = args_of(row);
        args[key] = bad;
        // The text says project id even when the bad value is a version, comment or member id.
        EXPECT_EQ(call(row.command, args), "ERR:invalid project id") << key << "=\"" << bad << "\"";
      }
    // Holds only if the log was empty on entry, so callers clear it first.
    EXPECT_TRUE(backend.requests().empty());
  }

  // Sets the backend's answer and then runs the command with the row's valid arguments. The tests
  // call it again and again for one row, so they rely on the newest route for a method and path
  // being the one that answers.
  std::string answered(const FrameRow& row, FakeResponse answer) {
    // Without a question mark find returns npos, and substr then gives the whole path. With
    // "/activities?limit=0" the route ends at "/activities".
    backend.route(row.method, row.path.substr(0, row.path.find('?')), std::move(answer));
    return call(row.command, args_of(row));
  }
};

TEST_F(Frame, EveryRowChecksBeforeTheTokenAndFollowsTheFrame) {
  for (const auto& row : frame_rows()) {
    SCOPED_TRACE(row.command);
    // Signed out, a bad id still gives the id error and not the sign-in error, which shows that
    // ids are checked before the token.
    expect_bad_ids_refused(row);
    EXPECT_EQ(call(row.command, args_of(row)), "ERR:" + row.signed_out);
  }
  EXPECT_TRUE(backend.requests().empty()) << "nothing is sent while signed out";

  sign_in();
  // Drops whatever was logged up to here, as the first row expects an empty log and then exactly
  // one request.
  backend.clear_requests();
  for (const auto& row : frame_rows()) {
    SCOPED_TRACE(row.command);
    expect_bad_ids_refused(row);

    // The wire: method, path, bearer, exact body bytes.
    EXPECT_EQ(answered(row, FakeResponse::json(200, json::array{1, "x"})), R"([1,"x"])");
    auto sent = backend.requests();
    // Stops the test here on a wrong count, because sent[0] is read next. One command must cause
    // one request, with no extra calls beside it.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, row.method);
    EXPECT_EQ(sent[0].target, row.path);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");
    if (row.body) {
      EXPECT_EQ(sent[0].body, *row.body);
      EXPECT_EQ(sent[0].header("content-type"), "application/json");
    } else {
      // No body is different from an empty object: rows such as workshare_notifications_read_all
      // send "{}" and take the branch above, content type included.
      EXPECT_EQ(sent[0].body, "");
      EXPECT_FALSE(sent[0].has_header("content-type"));
    }
    backend.clear_requests();

    // Answers passed through as they are.
    if (row.passes_through) {
      // The result need not be an object: a bare number and null are passed on too, and 201 counts
      // as success like 200.
      EXPECT_EQ(answered(row, FakeResponse::json(200, 7)), "7");
      EXPECT_EQ(answered(row, FakeResponse::json(200, nullptr)), "null");
      EXPECT_EQ(answered(row, FakeResponse::json(201, json::object{{"id", "p9"}})), R"({"id":"p9"})");
    }

    // Status failures, with the detail only where the row says so.
    EXPECT_EQ(answered(row, FakeResponse::empty(404)), "ERR:" + row.status_text);
    // The detail is trimmed before it is added. For workshare_project_leave the body " gone\n"
    // turns the text into "작업공간 나가기 실패 (HTTP 404) - gone"; the other rows ignore the body.
    EXPECT_EQ(answered(row, FakeResponse::text(404, " gone\n")),
              "ERR:" + row.status_text + (row.detail ? " - gone" : ""));

    // Empty success answers.
    for (unsigned status : {200u, 204u}) {
      // 200 with no body and 204 must behave alike; the row alone decides between null and a parse
      // failure.
      auto got = answered(row, FakeResponse::empty(status));
      if (row.empty_is_null) {
        EXPECT_EQ(got, "null") << status;
      } else {
        EXPECT_TRUE(got.starts_with("ERR:응답 파싱 실패: ")) << status << ": " << got;
      }
    }
    // empty_is_null excuses an empty body only, so this holds for rows with either setting.
    EXPECT_TRUE(answered(row, FakeResponse::text(200, "<html>ok</html>")).starts_with("ERR:응답 파싱 실패: "))
        << "a body that is not JSON still fails";
    // The next row starts with expect_bad_ids_refused, which needs an empty log.
    backend.clear_requests();
  }
}

TEST_F(Frame, PathIdsAreCheckedInPathOrder) {
  // The placeholders are filled from left to right, so the order of the ids decides where each one
  // lands.
  EXPECT_EQ(workshare::workshare_path("/send-mode/projects/{}/members/{}", {"p1", "m-2"}),
            "/send-mode/projects/p1/members/m-2");
  EXPECT_EQ(workshare::workshare_path("/send-mode/trash/empty", {}), "/send-mode/trash/empty");
  // In the first pair both ids are bad, in the second only the last one, so a check that stopped
  // after the first id would be noticed.
  for (auto ids : {std::pair{"p.1", "m 2"}, std::pair{"p1", "m 2"}}) {
    try {
      workshare::workshare_path("/send-mode/projects/{}/members/{}", {ids.first, ids.second});
      // Reached only when nothing was thrown, which is the failure being looked for.
      ADD_FAILURE() << ids.first << " " << ids.second;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "invalid project id");
    }
  }
}

// An id is 1 to 64 characters, each an ASCII letter, a digit, "-" or "_". The predicate is checked
// for every case, and the throwing form for those it must refuse.
TEST(ProjectId, Rule) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The cases touch both ends of the length range: 1 and 64 pass, 0 and 65 do not. The explicit
  // length 3 keeps the NUL inside the last id; built from the literal alone it would end at "a"
  // and be valid.
  const std::vector<Case> cases = {
      {"p", true},           {std::string(64, 'Z'), true}, {"aZ09-_", true}, {"", false},
      {std::string(65, 'a'), false}, {" p", false},  {"p\t", false},   {"a.b", false},
      {"a:b", false},        {"é", false},            {"프", false},    {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::is_valid_project_id(c.id), c.ok) << c.id;
    if (!c.ok) {
      try {
        api::validate_project_id(c.id);
        ADD_FAILURE() << c.id;
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid project id");
      }
    }
  }
}

// What the table cannot show without waiting: time-outs, bodies cut short,
// and the account guard of the commands that name the expected account.
TEST_F(Frame, TimeOutsCutBodiesAndTheAccountGuard) {
  sign_in();
  // Built after sign_in, so the handle is taken from an app that already has an account.
  const workshare::Services s(Call(app.app(), "t", {}, Owner::account, AccountHandle::taken_in(*app.app())));
  // Runs one call to its end and gives back its JSON text, or the error as "ERR:" and its message.
  // The call is taken by value and moved on, so each send needs its own WorkshareCall.
  auto send = [&](workshare::WorkshareCall wc) {
    return test::value_or_error([&] { return json::write(app.run(workshare::send_workshare(s, std::move(wc)))); });
  };
  FakeResponse stalled = FakeResponse::json(200, 1);
  // Three seconds against the 1 s limit used below: the time runs out before any answer arrives,
  // which counts as a failed connection.
  stalled.delay = 3s;
  backend.route("GET", "/send-mode/stalled", stalled);
  FakeResponse slow_body;
  slow_body.status = 200;
  // Together the chunks are valid JSON, so the parse failure expected below can only come from the
  // wait between them. The status has arrived by then, and that is why the text differs from the
  // stalled case.
  slow_body.chunks = {"[1,", "2]"};
  slow_body.chunk_delay = 3s;
  backend.route("GET", "/send-mode/slow-body", slow_body);
  FakeResponse cut_error = FakeResponse::text(409, std::string(2000, 'x'));
  // The connection breaks after 10 of the 2,000 body bytes, so the detail cannot be read in full.
  cut_error.abort_after = 10;
  backend.route("DELETE", "/send-mode/cut-error", cut_error);

  auto got = send(workshare::WorkshareCall("GET", "/send-mode/stalled", "조회", 1s));
  EXPECT_TRUE(got.starts_with("ERR:백엔드 연결 실패: ")) << got;
  got = send(workshare::WorkshareCall("GET", "/send-mode/slow-body", "조회", 1s));
  EXPECT_TRUE(got.starts_with("ERR:응답 파싱 실패: ")) << got;
  auto with_detail = workshare::WorkshareCall("DELETE", "/send-mode/cut-error", "삭제", 5s);
  // Both options are set to show that neither changes the outcome: the partial detail is left out,
  // and a 409 is still an error and not null.
  with_detail.with_detail().null_when_empty();
  EXPECT_EQ(send(std::move(with_detail)), "ERR:삭제 실패 (HTTP 409)") << "an unreadable error body adds nothing";

  backend.route("GET", "/send-mode/mine", FakeResponse::json(200, "ok"));
  // The log still holds the calls above; cleared, it can show that the guard refuses before
  // anything is sent.
  backend.clear_requests();
  // Builds a call that expects a certain account, named by id, by email or by both; nullopt leaves
  // that part open.
  auto guarded = [](std::optional<std::string> id, std::optional<std::string> email) {
    workshare::WorkshareCall wc("GET", "/send-mode/mine", "조회", 5s);
    wc.for_account({std::move(id), std::move(email)});
    return wc;
  };
  // A mismatch in either part is enough to cancel the call, even though the other part is not
  // given.
  EXPECT_EQ(send(guarded("u2", std::nullopt)), "ERR:인증 계정이 변경되어 이전 작업을 취소했습니다.");
  EXPECT_EQ(send(guarded(std::nullopt, "lee@example.com")), "ERR:인증 계정이 변경되어 이전 작업을 취소했습니다.");
  EXPECT_TRUE(backend.requests().empty());
  // The expected id is compared after trimming, and the email below without regard to case.
  EXPECT_EQ(send(guarded(" u1 ", std::nullopt)), R"("ok")");
  EXPECT_EQ(send(guarded(std::nullopt, "KIM@example.com")), R"("ok")");
  // Just the two matching calls reached the backend.
  EXPECT_EQ(backend.requests().size(), 2u);
}

TEST_F(Frame, CacheStepFailuresAreLoggedOnly) {
  sign_in();
  // Taken after sign_in, since a step runs only for an account that is known.
  const auto account = account_now();
  // Has to exist before the steps run in order to catch their lines.
  log::Capture logged;
  workshare::CacheJob fails = [](AccountRows& rows) { rows.machine().exec("INSERT INTO no_such_table VALUES (1)"); };
  // The job's SQL error does not come out of app.run; it is turned into a log line that starts
  // with the text given here.
  app.run(workshare::run_cache_step(*db, "recent cache failed", account, fails));
  workshare::CacheJob works = [](AccountRows& rows) {
    // The job names :account but never binds it. The row found below under account.key() shows
    // that AccountRows fills it in, so a job cannot forget whose row it writes.
    rows.prepare(
            "INSERT INTO workshare_recent_projects (account, id, name, updated_at) VALUES (:account, 'p1', 'P', 't')")
        .exec();
  };
  app.run(workshare::run_cache_step(*db, "recent cache failed", account, works));
  // One line for two steps: the failure was logged, the success was not. It is an ASSERT because
  // lines()[0] is read next.
  ASSERT_EQ(logged.lines().size(), 1u);
  EXPECT_TRUE(logged.lines()[0].starts_with("[workshare] recent cache failed: no such table")) << logged.joined();
  ASSERT_TRUE(row("p1").has_value()) << "the step is waited for";
  EXPECT_EQ(row("p1")->account, account.key());
}

// A step runs for the account its command began with, and only while that
// account is known and still signed in.
TEST_F(Frame, CacheStepsKeepNothingForNoAccountOrAnotherSession) {
  int ran = 0;
  // Counts its runs through a reference, so one job can be handed to all three steps and the total
  // shows which of them ran it.
  workshare::CacheJob job = [&ran](AccountRows&) { ++ran; };
  app.run(workshare::run_cache_step(*db, "recent cache failed", account_now(), job));
  EXPECT_EQ(ran, 0) << "signed out";
  sign_in();
  const auto first = account_now();
  // A second sign-in replaces the session, so the handle kept in first no longer matches the
  // current one.
  sign_in("acc-2", "ref-2");
  app.run(workshare::run_cache_step(*db, "recent cache failed", first, job));
  EXPECT_EQ(ran, 0) << "the session it began in is over";
  // The same job with a current handle does run, which proves that the two steps before were held
  // back by their account and not by the job.
  app.run(workshare::run_cache_step(*db, "recent cache failed", account_now(), job));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace vq
