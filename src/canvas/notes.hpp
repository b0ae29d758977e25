#pragma once
// Shared notes of a project's canvas: the save checks and card bodies, and the
// reading of the workshare server's cards into the notes the screen shows.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/note_image.hpp"
#include "canvas/note_record.hpp"
#include "util/json.hpp"

namespace vq::canvas {

inline constexpr std::string_view kNoteDefaultColor = "teal";
inline constexpr double kNoteDefaultWidth = 208;
inline constexpr double kNoteDefaultHeight = 132;
inline constexpr std::size_t kNoteBodyMax = 20000;

inline constexpr std::string_view kNoteBadSize = "메모 크기 값이 올바르지 않습니다";
inline constexpr std::string_view kNoteBadPosition = "좌표 값이 올바르지 않습니다";
inline constexpr std::string_view kNoteBadColor = "지원하지 않는 메모 색상입니다";
inline constexpr std::string_view kNoteNoChangedFields = "메모 저장 변경 항목이 비어 있습니다";
inline constexpr std::string_view kNoteChangedFieldsNeeded = "메모 저장 변경 항목이 필요합니다";
inline constexpr std::string_view kNoteNoImageChange = "메모 이미지 변경 값이 없습니다";
inline constexpr std::string_view kNoteAnswerInvalid = "공유 메모 응답 형식이 올바르지 않습니다";

// The names an update may list in `changedFields`.
inline constexpr std::string_view kNoteChangedFields[] = {"body", "position", "size", "color", "image"};

struct NoteSize {
  double width = kNoteDefaultWidth;
  double height = kNoteDefaultHeight;
};
// Defaults for what is missing, limits for the rest; throws vq::Error for a
// value that is not finite.
NoteSize normalize_note_size(std::optional<double> width, std::optional<double> height);

// A save's checked values, as the card bodies send them.
struct PreparedNote {
  std::string body;
  double x = 0;
  double y = 0;
  NoteSize size;
  std::string color;
  NoteImageChange image = NoteImageChange::none;
  std::optional<std::string> image_data_url;  // the checked picture of a set
};
json::object build_notify_card_create_body(const PreparedNote& note);
// Only the listed fields, in their order, each once; throws vq::Error for an
// empty list or "image" listed without a picture change.
json::object build_notify_card_body(const PreparedNote& note, const std::vector<std::string>& changed_fields);

// One card of a server answer; nothing when it is no object with text `id`
// and `projectId`.
std::optional<WorkshareNote> read_notify_card(const json::value& card);

// The record the screen receives, keys in their wire order.
json::object note_to_json(const WorkshareNote& note);

}  // namespace vq::canvas
