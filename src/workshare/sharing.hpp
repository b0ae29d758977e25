#pragma once
// Sharing a project: notifications, activities and the presence cursor, guest
// links, members and invitations, questions and difference summaries. The
// checks are pure functions that throw their failure text.
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq::workshare {

// "admin", "editor" or "viewer" exactly, else "지원하지 않는 멤버 권한입니다".
std::string parse_member_role(std::string_view role);
// Trimmed, A-Z lowered, at most 320 bytes, no white space or control
// character, a first "@" neither first nor last with a "." after it.
std::string normalize_invite_email(std::string_view email);
// Trimmed; 1 to 128 ASCII letters, digits, "-" and "_".
std::string validate_invitation_token(std::string_view token);
// Trimmed; 1 to 500 characters.
std::string normalize_project_question(std::string_view question);
// Trimmed; kept when 1 to 64 characters, else dropped without a message.
std::optional<std::string> normalize_question_timezone(const std::optional<std::string>& timezone);

struct CursorArgs {
  double x = 0, y = 0;
  std::optional<double> view_x = {}, view_y = {}, view_zoom = {};
  bool summon = false;
};
// {x, y, viewX?, viewY?, viewZoom?, summon: true?}; every number finite.
json::object build_presence_cursor(const CursorArgs& args);

// workshare_notifications*, workshare_activities, workshare_cursor_update,
// workshare_guest_link*, workshare_member*, workshare_invitation*,
// workshare_project_ask, workshare_diff_summary.
void register_sharing_commands(CommandTable& t);

}  // namespace vq::workshare
