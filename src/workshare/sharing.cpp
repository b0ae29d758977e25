/*
 * Registers the commands for sharing a project and holds the checks on their input. Each handler
 * reads its arguments from the Call, builds one request from method, path, label and time-out,
 * adds a body where there is one, and returns what send_workshare answers. The checks run before
 * that send, so a refused argument throws inside the coroutine and no request goes out. Reads and
 * the calls that create something use WorkshareCall directly; most changes go through
 * workshare_change, for which an empty answer can count as done, as the cursor command notes.
 */
#include "workshare/sharing.hpp"

#include <cmath>

#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "workshare/frame.hpp"

namespace vq::workshare {

namespace {

constexpr std::size_t kMaxEmailBytes = 320;
constexpr std::size_t kMaxTokenBytes = 128;
// This limit and the next count Unicode scalars, unlike the two byte limits above: a question of
// 500 Hangul syllables passes although it takes 1500 bytes in UTF-8.
constexpr std::size_t kMaxQuestionChars = 500;
constexpr std::size_t kMaxTimezoneChars = 64;

// Being noreturn, it lets the checks below use a failure as the end of a branch without a return
// after it.
[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

}  // namespace

std::string parse_member_role(std::string_view role) {
  // No trimming or case folding, unlike the e-mail check: "Admin" and " admin" are both refused.
  // The invitation and the role change share this list.
  if (role != "admin" && role != "editor" && role != "viewer") fail("지원하지 않는 멤버 권한입니다");
  return std::string(role);
}

std::string normalize_invite_email(std::string_view email) {
  constexpr std::string_view bad = "이메일 형식이 올바르지 않습니다";
  auto trimmed = text::trim(email);
  if (trimmed.empty()) fail(bad);
  std::string out(trimmed);
  // Lowers ASCII letters only. The bytes of a multi-byte UTF-8 character lie outside A-Z, so they
  // pass unchanged and the length stays the same.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (out.size() > kMaxEmailBytes) fail(bad);
  // next_scalar advances i, which is why the loop has no step of its own. The ends are already
  // trimmed, so white space found here sits inside the address.
  for (std::size_t i = 0; i < out.size();) {
    auto cp = text::next_scalar(out, i);
    if (text::is_control(cp) || text::is_white_space(cp)) fail(bad);
  }
  auto at = out.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == out.size()) fail(bad);
  if (out.find('.', at + 1) == std::string::npos) fail(bad);
  return out;
}

std::string validate_invitation_token(std::string_view token) {
  auto trimmed = text::trim(token);
  // The empty case has to be refused here: the loop below would run zero times and leave ok true.
  bool ok = !trimmed.empty() && trimmed.size() <= kMaxTokenBytes;
  for (char c : trimmed) ok = ok && ascii::is_id_char(c);
  if (!ok) fail("초대 토큰 형식이 올바르지 않습니다");
  return std::string(trimmed);
}

std::string normalize_project_question(std::string_view question) {
  auto trimmed = text::trim(question);
  if (trimmed.empty() || text::scalar_count(trimmed) > kMaxQuestionChars) fail("질문은 1~500자여야 합니다");
  return std::string(trimmed);
}

std::optional<std::string> normalize_question_timezone(const std::optional<std::string>& timezone) {
  if (!timezone) return std::nullopt;
  auto trimmed = text::trim(*timezone);
  // A zone is optional extra input, so a blank or a 65-character one is treated like a missing one
  // and the question is still sent.
  if (trimmed.empty() || text::scalar_count(trimmed) > kMaxTimezoneChars) return std::nullopt;
  return std::string(trimmed);
}

json::object build_presence_cursor(const CursorArgs& a) {
  // x and y are wrapped as optionals so that one loop covers all five numbers; absent view values
  // are skipped. JSON has no form for NaN or infinity, so they must be stopped before the body is
  // built.
  for (auto v : {std::optional<double>(a.x), std::optional<double>(a.y), a.view_x, a.view_y, a.view_zoom})
    if (v && !std::isfinite(*v)) fail("커서 좌표가 올바르지 않습니다");
  json::object body;
  body["x"] = a.x;
  body["y"] = a.y;
  // These test presence, not value: a view_x of 0 is still sent, and a missing one leaves the key
  // out instead of writing null.
  if (a.view_x) body["viewX"] = *a.view_x;
  if (a.view_y) body["viewY"] = *a.view_y;
  if (a.view_zoom) body["viewZoom"] = *a.view_zoom;
  // False is expressed by leaving the key out.
  if (a.summon) body["summon"] = true;
  return body;
}

namespace {

void register_notifications(CommandTable& t) {
  t.async("workshare_notifications", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    WorkshareCall call("GET", "/send-mode/notifications", "워크쉐어 알림 조회", kCollaborationTimeout);
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_notification_read", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto call = workshare_change("PATCH", workshare_path("/send-mode/notifications/{}/read", {c.text("id")}),
                       "워크쉐어 알림 읽음 처리", kCollaborationTimeout);
    call.body(json::object{});
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_notifications_read_all", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto call = workshare_change("PATCH", "/send-mode/notifications/read-all", "워크쉐어 알림 모두 읽음 처리",
                       kCollaborationTimeout);
    call.body(json::object{});
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_activities", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto path = workshare_path("/send-mode/projects/{}/activities", {c.text("projectId")});
    // Without a limit the query is left off; a limit of 20 gives "?limit=20". The number is
    // unsigned, so its digits can be appended to the finished path as they are.
    if (auto limit = c.opt_uint32("limit")) path += "?limit=" + std::to_string(*limit);
    WorkshareCall call("GET", std::move(path), "활동 이력 조회", kCollaborationTimeout);
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_cursor_update", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    // An action: a 204 or empty answer is the cursor delivered.
    auto call = workshare_change("POST", workshare_path("/send-mode/projects/{}/presence/cursor", {c.text("projectId")}),
                                 "커서 전송", kCursorTimeout);
    // The values fill CursorArgs by position, so their order must match its fields. Four of them
    // are doubles or optional doubles in a row, and a swap would still compile.
    call.body(build_presence_cursor({c.number("x"), c.number("y"), c.opt_number("viewX"), c.opt_number("viewY"),
                                     c.opt_number("viewZoom"), c.opt_boolean("summon").value_or(false)}));
    co_return co_await send_workshare(s, std::move(call));
  });
}

void register_guest_links(CommandTable& t) {
  t.async("workshare_guest_links", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    WorkshareCall call("GET", workshare_path("/send-mode/projects/{}/guest-links", {c.text("projectId")}),
                         "게스트 링크 조회", kCollaborationTimeout);
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_guest_link_create", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    WorkshareCall call("POST", workshare_path("/send-mode/projects/{}/guest-links", {c.text("projectId")}),
                       "게스트 링크 생성", kCollaborationTimeout);
    call.body(json::object{});
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_guest_link_revoke", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    // The ids fill the two placeholders in order: project first, then link. Both are plain text,
    // so swapping them would address the wrong resource without a compile error.
    auto call = workshare_change("DELETE",
                  workshare_path("/send-mode/projects/{}/guest-links/{}", {c.text("projectId"), c.text("linkId")}),
                  "게스트 링크 회수", kCollaborationTimeout);
    co_return co_await send_workshare(s, std::move(call));
  });
}

void register_members(CommandTable& t) {
  t.async("workshare_members", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    WorkshareCall call("GET", workshare_path("/send-mode/projects/{}/members", {c.text("projectId")}), "멤버 조회",
                         kProjectTimeout);
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_member_invite", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    WorkshareCall call("POST", workshare_path("/send-mode/projects/{}/invitations", {c.text("projectId")}), "초대",
                       kProjectTimeout);
    // The e-mail is checked before the role, so when both are bad the caller sees the e-mail
    // message. The body carries the trimmed and lowered address, not the text as typed.
    auto email = normalize_invite_email(c.text("email"));
    auto role = parse_member_role(c.text("role"));
    call.body(json::object{{"email", email}, {"role", role}});
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_member_role_update", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto call = workshare_change(
        "PATCH",
        workshare_path("/send-mode/projects/{}/members/{}/role", {c.text("projectId"), c.text("memberId")}),
        "멤버 권한 변경", kProjectTimeout);
    // The role is checked while the body is being built, still ahead of the send.
    call.body(json::object{{"role", parse_member_role(c.text("role"))}});
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_member_remove", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto call = workshare_change("DELETE",
                  workshare_path("/send-mode/projects/{}/members/{}", {c.text("projectId"), c.text("memberId")}),
                  "멤버 제거", kProjectTimeout);
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_invitation_cancel", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto call = workshare_change("DELETE",
                  workshare_path("/send-mode/projects/{}/invitations/{}",
                                 {c.text("projectId"), c.text("invitationId")}),
                  "초대 취소", kProjectTimeout);
    co_return co_await send_workshare(s, std::move(call));
  });

  // The token holds only letters, digits, "-" and "_", so it needs no escaping.
  t.async("workshare_invitation_accept", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    // The path must be built from the returned token, not from the argument: the check trims it
    // and limits its characters, and the concatenation below relies on both.
    auto token = validate_invitation_token(c.text("token"));
    auto call = workshare_change("POST", "/send-mode/invitations/" + token + "/accept", "초대 수락", kProjectTimeout);
    co_return co_await send_workshare(s, std::move(call));
  });
}

void register_questions(CommandTable& t) {
  t.async("workshare_project_ask", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    WorkshareCall call("POST", workshare_path("/send-mode/projects/{}/ask", {c.text("projectId")}), "프로젝트 질문",
                       kProjectTimeout);
    json::object body{{"question", normalize_project_question(c.text("question"))}};
    // The key is added only for a usable zone, so a dropped one looks the same to the server as
    // one that was not given.
    if (auto zone = normalize_question_timezone(c.opt_text("timezone"))) body["timezone"] = *zone;
    call.body(std::move(body));
    co_return co_await send_workshare(s, std::move(call));
  });

  t.async("workshare_diff_summary", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    WorkshareCall call("POST", workshare_path("/send-mode/projects/{}/diff-summary", {c.text("projectId")}),
                       "AI 요약", kProjectTimeout);
    auto payload = c.any_or_null("payload");
    // A missing payload arrives as null and fails here too. Only the outer type is checked; the
    // object's content is forwarded unchanged.
    if (!payload.is_object()) fail("요약 입력 형식이 올바르지 않습니다");
    call.body(std::move(payload));
    co_return co_await send_workshare(s, std::move(call));
  });
}

}  // namespace

// Only fills the table; the handlers run later, when their command is called. A new group of
// commands needs its call here to be reachable.
void register_sharing_commands(CommandTable& t) {
  register_notifications(t);
  register_guest_links(t);
  register_members(t);
  register_questions(t);
}

}  // namespace vq::workshare
