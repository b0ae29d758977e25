/*
 * Reads a render's stored files by id, makes pictures small enough to show, and sends a stored
 * view back to a CAD program. Paths are built from the id plus a suffix, and full-size picture
 * bytes pass a bound check before they are returned. Optional files come back as nothing when
 * missing, while other failures throw. The thumbnail path keeps a disk cache; the still path
 * leaves its decoding to the picture service. Restoring filters the stored state first, then waits
 * for the CAD reply.
 */
#include "rendering/images.hpp"

#include <system_error>

#include "cad/platform.hpp"
#include "cad/requests.hpp"
#include "rendering/sources.hpp"
#include "rendering/store.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/image.hpp"

namespace vq::rendering {

std::optional<std::string> read_if_present(const std::filesystem::path& p, const std::string& what) {
  std::string error;
  // The read comes first and the file's status is asked only after a failure, so no earlier
  // existence check can go stale before the read.
  if (auto bytes = fs::read_file(p, &error)) return bytes;
  std::error_code ec;
  // status follows links, which is why a dangling one reports not_found. When the status itself
  // can't be had, the type differs and the read's error is thrown.
  if (std::filesystem::status(p, ec).type() == std::filesystem::file_type::not_found) return std::nullopt;
  throw Error(what + error);
}

std::string image_data_url(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + base64::encode(bytes);
}

namespace {

// A stored file goes on only as a picture within the app's pixel bound: an
// older start kept whatever the service sent.
std::string checked_picture(std::string bytes) {
  // Only the verdict is used here: the bytes go back unchanged, not re-encoded.
  switch (image::check_picture(bytes)) {
    case image::PictureCheck::fits: break;
    case image::PictureCheck::unreadable: throw Error(std::string(image::kDataUrlUnsupported));
    case image::PictureCheck::too_large: throw Error(std::string(image::kPictureTooLarge));
  }
  return bytes;
}

}  // namespace

std::string read_render_image(const std::filesystem::path& images_dir, std::string_view id) {
  auto p = images_dir / (std::string(id) + ".png");
  std::string error;
  auto bytes = fs::read_file(p, &error);
  if (!bytes) throw Error(kImageReadFailed + error);
  return checked_picture(std::move(*bytes));
}

std::optional<std::string> read_render_source_image(const std::filesystem::path& images_dir, std::string_view id) {
  // A missing source image is a normal result, unlike the missing main image above, which throws.
  auto bytes = read_if_present(images_dir / (std::string(id) + ".source.png"), "소스 이미지 읽기 실패: ");
  if (!bytes) return std::nullopt;
  return checked_picture(std::move(*bytes));
}

std::optional<json::value> read_render_view_state(const std::filesystem::path& images_dir, std::string_view id) {
  auto text = read_if_present(images_dir / (std::string(id) + ".view.json"), "뷰 상태 읽기 실패: ");
  if (!text) return std::nullopt;
  std::string error;
  // Text that fails to parse throws, so an empty file is not taken for a missing one.
  auto value = json::try_parse(*text, &error);
  if (!value) throw Error("뷰 상태 파싱 실패: " + error);
  return value;
}

std::string build_render_thumbnail(std::string_view id) {
  // This must precede the paths below, since the id becomes part of both file names.
  validate_render_id(id);
  auto [images_dir, thumbs_dir] = resolve_render_item_dirs();
  auto thumb_path = thumbs_dir / (std::string(id) + ".jpg");
  // The cache is written whole under a temporary name, so whatever is there is
  // a finished thumbnail.
  if (auto cached = fs::read_file(thumb_path)) return image_data_url("image/jpeg", *cached);

  std::string error;
  auto bytes = fs::read_file(images_dir / (std::string(id) + ".png"), &error);
  if (!bytes) throw Error(kImageReadFailed + error);
  // The plan may pick a smaller side than kThumbnailSide or another source within the bytes, so
  // the encoder takes both from it.
  const auto fitting = image::fitting_still(*bytes, kThumbnailSide, false);
  std::string fault;
  auto jpeg =
      image::encode_jpeg_fitted_bounded(fitting.source(*bytes), fitting.max_side, kThumbnailQuality, &fault);
  // What the decoder refuses is never handed to the page as it came.
  if (!jpeg) throw Error(image::refusal_text(fault, image::kDataUrlUnsupported));
  try {
    fs::ensure_app_folder(thumbs_dir);
    fs::atomic_write(thumb_path, *jpeg);
  } catch (const std::exception&) {
    // Only the cache stays empty; the thumbnail itself is fine.
  }
  return image_data_url("image/jpeg", *jpeg);
}

awaitable<image::Still> stored_still(pictures::PictureService& pictures, std::string bytes) {
  auto plan = [&bytes] { return image::fitting_still(bytes, image::kPageStillMaxSide); };
  // The lambda holds a reference to bytes, which stays valid because the coroutine's frame lives
  // across the wait. Bytes may be replaced only after it.
  auto fitting = co_await run_blocking(plan);
  if (fitting.thumbnail) bytes = std::move(*fitting.thumbnail);
  co_return co_await pictures.still_of_bytes(std::move(bytes), fitting.max_side);
}

json::object restore_view_parameters(const json::object& view_state) {
  json::object params;
  for (const char* key : {"camera", "zoomCorners", "viewId", "viewName", "viewType"}) {
    const auto* v = json::find(view_state, key);
    // With camera null and viewId "7", the result holds viewId alone.
    if (v && !v->is_null()) params[key] = *v;
  }
  return params;
}

awaitable<void> restore_render_view(cad::CadBridgePtr bridge, std::string platform,
                                    std::optional<std::string> client_id, json::value view_state) {
  // Platform, client id and state are all checked before the bridge is called, so a refused
  // request sends nothing to the CAD program.
  auto parsed = cad::parse_cad_platform(platform);
  if (!parsed) throw Error("unknown platform: " + platform);
  auto client = cad::validate_optional_cad_identifier(client_id, cad::kInvalidClientId);
  if (!client) throw Error(client.error().text);
  if (!view_state.is_object()) throw Error(kBadViewState);
  auto params = restore_view_parameters(view_state.as_object());
  if (params.empty()) throw Error(kNoCameraToRestore);

  auto reply = co_await cad::execute_cad_tool(bridge, std::string(cad::cad_platform_name(*parsed)), *client,
                                              std::string("restore-view"), json::value(std::move(params)),
                                              kRestoreViewSeconds);
  if (!reply) throw Error(reply.error().text);
  const auto* answer = reply->if_object();
  if (answer) {
    const auto* success = json::find(*answer, "success");
    // Only a boolean true counts as success; 1 or "true" falls through to the errors below.
    if (success && success->is_bool() && success->get_bool()) co_return;
    if (auto error = json::get_string(*answer, "error")) throw Error(std::string(*error));
  }
  // Reached when the reply is no object, or reports no success and carries no error string.
  throw Error(kRestoreFailed);
}

}  // namespace vq::rendering
