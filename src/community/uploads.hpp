#pragma once
// Pictures and videos for board posts: a picture is re-encoded on the machine
// to a JPEG of bounded size, a video is checked and sent byte for byte. Each
// goes to the back end as a one-part multipart POST, and the reply is
// completed with the address made absolute, the type and the size sent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq::community {

inline constexpr std::size_t kVideoMaxBytes = 52'428'800;
inline constexpr std::string_view kVideoDataUrlMalformed = "동영상 데이터 형식이 올바르지 않습니다";
inline constexpr std::string_view kVideoTypeUnsupported = "mp4, webm, mov 동영상만 올릴 수 있습니다";
inline constexpr std::string_view kVideoBase64Invalid = "동영상 데이터를 읽지 못했습니다";
inline constexpr std::string_view kVideoTooLarge = "동영상은 50MB 이하만 올릴 수 있습니다";
inline constexpr std::string_view kUploadReplyMalformed = "응답 형식이 올바르지 않습니다";

struct DecodedVideo {
  std::string mime_type;  // lower-cased: video/mp4, video/webm or video/quicktime
  std::string extension;  // mp4, webm or mov
  std::string bytes;
};

// "data:<type>[;...]base64...,<payload>" checked in this order: the "data:"
// prefix, a "," and "base64" in the header (kVideoDataUrlMalformed); the type
// before the first ";", trimmed and lower-cased, one of the three
// (kVideoTypeUnsupported); the payload without any White_Space as strict
// standard Base64 (kVideoBase64Invalid); 1..52,428,800 decoded bytes
// (kVideoTooLarge). Throws vq::Error with those texts. The text is taken so
// that white space is removed where it stands, without a second copy.
DecodedVideo decode_video_data_url(std::string data_url);

// The reply of an accepted upload completed in place: a string `url` made
// absolute against `base`, then `mimeType` and `sizeBytes` replaced where they
// stand or added at the end. JSON null becomes {mimeType, sizeBytes}; any
// other kind of value cannot hold them and gives nothing.
std::optional<json::value> complete_upload_result(json::value reply, std::string_view base,
                                                  std::string_view mime_type, std::uint64_t size);

// community_image_upload and community_video_upload.
void register_upload_commands(CommandTable& t);

}  // namespace vq::community
