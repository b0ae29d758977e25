#pragma once
// Pictures of shared notes: the check of a data URL before a note is saved,
// and the download of the pictures a note list names only by artifact id.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "canvas/note_record.hpp"
#include "runtime/runtime.hpp"

namespace vq::canvas {

inline constexpr std::size_t kNoteImageMaxDataUrl = 8'000'000;
inline constexpr std::size_t kNoteImageMaxBytes = 5'900'000;
inline constexpr std::size_t kNoteImageMaxDownload = 6'291'456;
inline constexpr std::size_t kMaxKnownImageIds = 100;
inline constexpr std::size_t kNoteImageDownloadsInFlight = 3;
inline constexpr std::chrono::milliseconds kNoteImageTimeout{60'000};

inline constexpr std::string_view kNoteImageTooLarge = "메모 이미지는 6MB 이하여야 합니다";
inline constexpr std::string_view kNoteImageNotDataUrl = "메모 이미지는 data:image URL이어야 합니다";
inline constexpr std::string_view kNoteImageNotBase64 = "메모 이미지는 base64 data URL이어야 합니다";
inline constexpr std::string_view kNoteImageBadFormat = "메모 이미지는 PNG, JPEG, WebP 형식이어야 합니다";
inline constexpr std::string_view kNoteImageUndecodable = "메모 이미지를 해석할 수 없습니다";
inline constexpr std::string_view kNoteImageMismatch = "메모 이미지 내용과 형식이 일치하지 않습니다";
inline constexpr std::string_view kNoteImageTooManyPixels = "메모 이미지 해상도가 허용 범위를 넘습니다";
inline constexpr std::string_view kNoteImageBadResponseType = "메모 이미지 응답 형식이 올바르지 않습니다";
inline constexpr std::string_view kNoteImageTaskFailed = "메모 이미지 처리 작업이 중단되었습니다";
inline constexpr std::string_view kNoteImageBadId = "메모 이미지 식별자 형식이 올바르지 않습니다";
inline constexpr std::string_view kTooManyKnownImageIds = "재사용할 메모 이미지가 너무 많습니다";

// What a note save does with the picture.
enum class NoteImageChange { none, set, clear };

// The checked data URL: the input trimmed, never re-encoded (taken by value
// so the text is moved through, not copied). Nothing for an absent or blank
// text. Throws vq::Error with the first failed check's text.
std::optional<std::string> load_note_image(std::optional<std::string> text);
// The same with every failure read as "no picture" (cards of the server).
std::optional<std::string> note_image_or_none(std::optional<std::string> text);

// load_note_image as a blocking task; a failure of the task itself is
// kNoteImageTaskFailed.
awaitable<std::optional<std::string>> load_note_image_off_runtime(std::optional<std::string> text);

// "image/png", "image/jpeg" or "image/webp" for a subtype in any ASCII case;
// throws vq::Error(kNoteImageBadFormat) for any other.
std::string_view note_image_media_type(std::string_view subtype);
// 1 to kNoteImageMaxBytes bytes that begin as the media type's format does,
// whose header's size is within the app's pixel bound (the other members'
// web views decode it); throws vq::Error otherwise.
void check_note_image_bytes(std::string_view media_type, std::string_view bytes);

// "data:<media type>;base64,<bytes>" for a server's Content-Type and the bytes
// it sent; throws vq::Error. Blocking work: callers run it off the runtime.
std::string encode_note_image_data_url(std::string_view content_type, std::string_view bytes);

// Downloads one picture as a data URL; throws vq::Error with the failure text.
// An id outside the project-id form sends nothing: it would go into the path
// of a request that carries the bearer token.
awaitable<std::string> fetch_note_image(const api::ApiClient& api, std::string token, std::string artifact_id);

using KnownImageIds = std::set<std::string, std::less<>>;
// The artifact ids whose pictures the screen already holds; throws vq::Error.
KnownImageIds read_known_image_ids(const std::optional<std::vector<std::string>>& ids);

// Fills in the pictures the notes name but neither carry nor the screen
// holds, at most three downloads at a time, and returns the notes in their
// order. A picture that cannot be had marks its note and is logged; this
// never fails.
awaitable<std::vector<WorkshareNote>> hydrate_note_images(std::vector<WorkshareNote> notes, const KnownImageIds& known,
                                                         const api::ApiClient& api, std::string token);

}  // namespace vq::canvas
