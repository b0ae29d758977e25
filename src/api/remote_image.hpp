#pragma once
// Fetching an image from an address the caller has already vetted: a type
// check on the answer and a 10,000,000-byte cap on its body. The bytes are
// neither decoded nor re-encoded here.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.hpp"

namespace vq::api {

inline constexpr std::size_t kRemoteImageMaxBytes = 10'000'000;
inline constexpr std::chrono::milliseconds kRemoteImageTimeout{60'000};
inline constexpr std::string_view kRemoteImageDefaultType = "image/png";
inline constexpr std::string_view kRemoteImageSendFailure = "이미지 다운로드 실패: ";
inline constexpr std::string_view kRemoteImageNotImage = "이미지가 아닌 응답입니다";
inline constexpr std::string_view kRemoteImageTooLarge = "이미지가 너무 큽니다 (10MB 제한)";
inline constexpr std::string_view kRemoteImageStreamFailure = "이미지 스트림 오류: ";

struct RemoteImage {
  std::string bytes;
  std::string mime_type;  // the Content-Type's media type, "image/…"
  // The answer marked where its body ends (a declared length or chunks), so
  // the transfer checked it came whole; else it ended when the peer closed,
  // and a cut there looks like the end.
  bool whole = false;
};

// How a reader follows a download as it comes, and holds it back: `moved`
// runs on the transfer thread with the size of each body piece as it is
// kept (0 once the answer's head is taken); while `gate` is closed the body
// is read no further.
struct DownloadFlow {
  std::function<void(std::size_t)> moved;
  std::shared_ptr<ReadGate> gate;
};

// GETs `url` on `client` (its redirect policy is the caller's: a redirect it
// does not follow fails as a status) with no header of its own and a total
// time-out that covers the body; with `pin`, only at the pinned addresses.
// Throws vq::Error with the failure text.
awaitable<RemoteImage> download_remote_image(const HttpClient& client, std::string url,
                                             std::chrono::milliseconds timeout = kRemoteImageTimeout,
                                             std::optional<HttpRequest::Pin> pin = std::nullopt,
                                             DownloadFlow flow = {});

// The media type of a Content-Type value: "image/png" when absent or when it
// holds anything but visible ASCII and tabs; else the part before the first
// ";", trimmed.
std::string remote_image_media_type(const std::optional<std::string>& content_type);

}  // namespace vq::api
