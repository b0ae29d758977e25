#include "rendering/sources.hpp"

#include <system_error>

#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vq::rendering {

std::optional<std::string> serialize_render_view_state(const std::optional<json::value>& view_state) {
  if (!view_state || view_state->is_null()) return std::nullopt;
  if (!view_state->is_object()) throw Error(kBadViewState);
  auto text = json::write(*view_state);
  if (text.size() > kMaxViewStateBytes) throw Error(kViewStateTooLarge);
  return text;
}

void save_render_source_image(StudioDb& db, const RenderSourceJob& job) {
  std::string fault;
  auto bytes = base64::decode_checked(job.payload, &fault);
  if (!bytes) throw Error("소스 이미지 디코드 실패: " + fault);
  fs::ensure_app_folder(job.images_dir);

  // The id is new and never reaches the caller on failure, so nothing could
  // find these files again: they go with the failure.
  std::vector<std::filesystem::path> written;
  try {
    fs::atomic_write(job.image_path, *bytes);
    written.push_back(job.image_path);
    if (job.view_state) {
      fs::atomic_write(job.view_path, *job.view_state);
      written.push_back(job.view_path);
    }
    insert_render_history_row(db, job.account, job.item);
  } catch (...) {
    for (const auto& p : written) {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
    throw;
  }
}

}  // namespace vq::rendering
