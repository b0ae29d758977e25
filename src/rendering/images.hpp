#pragma once
// The read side of a render node (image, source image, view state, cached
// thumbnail) and the restoring of its stored CAD view.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/pictures.hpp"
#include "cad/bridge.hpp"
#include "util/image.hpp"
#include "util/json.hpp"

namespace vq::rendering {

inline constexpr std::uint32_t kThumbnailSide = 640;
inline constexpr std::uint8_t kThumbnailQuality = 80;
inline constexpr std::uint64_t kRestoreViewSeconds = 60;

inline constexpr const char* kImageReadFailed = "이미지 읽기 실패: ";
inline constexpr const char* kNoCameraToRestore = "복원할 카메라 정보가 없습니다";
inline constexpr const char* kRestoreFailed = "카메라 복원에 실패했습니다";

// The whole file, or nothing when it does not exist (a dangling link counts
// as missing); any other failure throws `what` + the system's text. Blocking.
std::optional<std::string> read_if_present(const std::filesystem::path& p, const std::string& what);

// "data:<mime>;base64,<bytes>".
std::string image_data_url(std::string_view mime, std::string_view bytes);

// The following read the files of a checked id in the rendering-images
// folder: blocking, and they throw vq::Error with the texts the rendering
// screen shows.

// The bytes of <id>.png (the stored file stays as the service sent it); a
// picture past the app's pixel bound, or of no readable size, is refused.
// The page gets them only as the core's still.
std::string read_render_image(const std::filesystem::path& images_dir, std::string_view id);
// <id>.source.png the same way, or nothing when there is no such file.
std::optional<std::string> read_render_source_image(const std::filesystem::path& images_dir, std::string_view id);
// The one JSON value in <id>.view.json (any value), or nothing when there is
// no such file.
std::optional<json::value> read_render_view_state(const std::filesystem::path& images_dir, std::string_view id);

// A 640 px JPEG thumbnail of <id>.png as a data URL, served from
// render-thumbs/<id>.jpg once made: as large as one decode may hold (see
// image::fitting_still; a picture too large to open at 640 is made
// smaller, or from the small picture a camera keeps in it). An image that
// cannot be re-encoded fails with its cause's text (of a damaged one or
// another format, image::kDataUrlUnsupported) and nothing is cached; a
// cache that cannot be written is simply left empty. Blocking; its decode
// takes from the memory decodes share (run it by decode_blocking).
std::string build_render_thumbnail(std::string_view id);

// The still the page is given of a picture the studio keeps (a node's
// image or source, a render just made): as large as one decode may hold, at
// most image::kPageStillMaxSide, made on the picture service's lanes.
awaitable<image::Still> stored_still(pictures::PictureService& pictures, std::string bytes);

// The "restore-view" parameters taken from a stored view state: camera,
// zoomCorners, viewId, viewName and viewType in that order, nulls skipped.
json::object restore_view_parameters(const json::object& view_state);

// Sends the CAD program of `platform` back to the stored view. Throws
// vq::Error with the refusal, the bridge's or the plug-in's text.
awaitable<void> restore_render_view(cad::CadBridgePtr bridge, std::string platform,
                                    std::optional<std::string> client_id, json::value view_state);

}  // namespace vq::rendering
