#pragma once
// Reading and checking the canvas snapshot sent with an agent run.
#include <optional>
#include <string>
#include <string_view>

#include "agent/canvas/canvas_types.hpp"
#include "util/json.hpp"

namespace vq::agent {

inline constexpr std::string_view kCanvasContextInvalid = "캔버스 컨텍스트가 허용된 크기 또는 형식을 벗어났습니다.";
inline constexpr std::string_view kObjectEvidenceInvalid = "객체 확률 증거가 허용된 크기 또는 형식을 벗어났습니다.";
inline constexpr std::string_view kSpatialContextInvalid = "공간 컨텍스트가 허용된 크기 또는 형식을 벗어났습니다.";

// The bounds of the canvas group of the check.
inline constexpr std::size_t kCanvasComponentsMax = 512;
inline constexpr std::size_t kCanvasSelectedMax = 1024;  // selected layers, and selected buckets
inline constexpr std::size_t kCanvasLayersMax = 4096;
inline constexpr std::size_t kCanvasNameMax = 512;  // a layer's, a card's or a bucket's name

// Not blank after trimming White_Space, at most `max` code points (untrimmed)
// and no C0/DEL/C1 control character.
bool is_valid_context_text(std::string_view text, std::size_t max);
// A bucket target's kind, id and name by the text rule (64, 160 and 512).
bool is_valid_bucket_target_text(const CanvasBucketTarget& t);
// Soft hyphen, zero-width and bidirectional controls, BOM, tags and the like.
bool contains_invisible_format_chars(std::string_view text);

// Reads the value of `canvasContext`: null gives no context. A value of the
// wrong shape throws vq::Error with the reader's text.
std::optional<CanvasContext> read_canvas_context(const json::value& v);
// Reads the member `canvasContext` of a run input; absent or null: none.
std::optional<CanvasContext> read_canvas_context_of(const json::object& input);
// A bucket target: an object of exactly `kind`, `id` and `name` texts, or an
// array of those three texts in that order. Throws vq::Error otherwise.
CanvasBucketTarget read_bucket_target(const json::value& v);

enum class BucketTargetField { kind, id, name };
// Maps a key to its bucket-target field; any other key throws vq::Error.
BucketTargetField match_bucket_target_field(std::string_view key);

// The check applied at the start of a run: nothing when valid, else one of
// the three messages above (canvas rules first, then object evidence, then
// spatial evidence).
std::optional<std::string> validate_canvas_context(const CanvasContext& context, std::string_view platform);

}  // namespace vq::agent
