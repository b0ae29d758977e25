#pragma once
// Shared canvas groups: the save checks and body, and the reading of the
// workshare server's group records.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace vq::canvas {

inline constexpr std::string_view kGroupDefaultName = "그룹";
inline constexpr std::string_view kGroupDefaultColor = "gray";
inline constexpr std::string_view kGroupColorUnsupported = "지원하지 않는 그룹 색상입니다";
inline constexpr std::string_view kGroupTooManyMembers = "그룹 멤버는 100개 이하여야 합니다";
inline constexpr std::string_view kGroupAnswerInvalid = "공유 그룹 응답 형식이 올바르지 않습니다";
inline constexpr std::size_t kGroupMaxMembers = 100;
inline constexpr std::size_t kGroupNameMax = 80;
inline constexpr std::size_t kGroupCommentMax = 20000;

// CR LF and lone CR become LF, control characters other than TAB and LF go,
// the first 20,000 characters are kept, then both ends are trimmed.
std::string normalize_group_comment(std::string_view comment);

// Trimmed, cut to 80 characters (the cut is not trimmed again), "그룹" when
// nothing is left.
std::string normalize_group_name(std::string_view name);

struct GroupDraft {
  std::optional<std::string> id;
  std::string project_id;
  std::string name;
  std::optional<std::string> color;
  std::vector<std::string> member_ids;
  std::optional<std::string> comment;
};

// Runs every save check in order (project id, id, colour, member count, each
// member) and builds the body {name, color, memberIds, comment}; throws
// vq::Error with the first failure's text.
json::object build_group_save_body(const GroupDraft& draft);

// One group of an answer as the user interface gets it (id, projectId, name,
// color, memberIds, comment, author, updatedAt); nothing when it is not an
// object with text `id` and `projectId`.
std::optional<json::object> read_canvas_group(const json::value& v);

// The groups of a list answer ({"groups": [...]}), in order; throws the
// format text when the answer or any group cannot be read.
json::array read_canvas_group_list(const json::value& answer);

// A save answer read as one group; throws the format text when it cannot be.
json::object read_saved_canvas_group(const json::value& answer);

}  // namespace vq::canvas
