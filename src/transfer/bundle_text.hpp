#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vq {

// The bound of every read of a mesh bundle (or its viewer envelope): a
// download, a cache entry, a file a plug-in wrote. The largest drawing of
// the bundle benchmarks (256 MiB) fits.
inline constexpr std::size_t kMaxBundleBytes = 268'435'456;  // 256 MiB
inline constexpr const char* kBundleTooLarge = "번들이 너무 큽니다 (256MB 초과)";

// The bound of every read of a native CAD file (a sidecar): a download, a
// file a plug-in wrote or a local copy. A dropped file of up to 1 GiB is
// uploaded as one, so it must come back down whole.
inline constexpr std::size_t kMaxSidecarBytes = 1'073'741'824;  // 1 GiB
inline constexpr const char* kSidecarTooLarge = "네이티브 사이드카가 너무 큽니다 (1GB 초과)";

inline constexpr const char* kBundleNotText = "번들이 올바른 JSON 텍스트가 아닙니다";

// An artifact's gzip bytes inflated as it is kept: within `room` (at most
// the bundle bound), past_room when more came short of the bound (ask again
// with more room). Throws vq::Error with the text of a refusal the bytes
// earned: a stream that does not inflate ("번들 압축 해제 실패: " + cause),
// more than the bundle bound, or gzip inflated to gzip again (no text, and
// the page would inflate it unbounded).
struct InflatedArtifact {
  std::string bytes;
  bool past_room = false;
};
InflatedArtifact inflate_artifact(std::string_view gz, std::size_t room);

// Bundle bytes (plain or gzip) to bundle text: inflated with a 256 MiB cap,
// checked for UTF-8, otherwise unchanged. Throws vq::Error with the user texts.
std::string decode_bundle_text(std::string bytes);
// The same inflate with this file's failure text ("번들 압축 해제 실패: " + cause).
std::string inflate_bundle(std::string_view gz);

// The native CAD file name of a platform ("native.autocad.dwg", ...).
std::string_view native_sidecar_file_name(std::string_view platform);

}  // namespace vq
