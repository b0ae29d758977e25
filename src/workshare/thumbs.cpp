#include "workshare/thumbs.hpp"

#include "util/error.hpp"
#include "util/fs.hpp"
#include "workshare/graph.hpp"

namespace vq::workshare {

void check_thumbnail_data_url(std::string_view data_url) {
  if (data_url.size() < 11 || !data_url.starts_with("data:image/")) throw Error(std::string(kThumbNotDataUrl));
  if (data_url.size() > kMaxThumbnailBytes) throw Error(std::string(kThumbTooLarge));
}

void set_recent_preview_thumbnail(const std::filesystem::path& dir, std::string_view account,
                                  std::string_view data_url, std::string_view key, StudioDb& db) {
  fs::ensure_app_folder(dir);
  fs::atomic_write(thumb_file(dir, account, key), data_url);
  auto preview = normalize_preview_url(data_url);
  if (!preview) return;
  db.with_lock([&](Connection& conn) {
    conn.prepare(
            "UPDATE workshare_recent_projects SET preview_thumbnail_url = ?2 "
            "WHERE account = ?3 AND preview_thumb_key = ?1")
        .bind(1, key)
        .bind(2, *preview)
        .bind(3, account)
        .exec();
  });
}

LeftoverRule thumbs_leftover_rule() {
  return temporary_files_rule([] { return std::optional(workshare_thumbs_dir()); });
}

}  // namespace vq::workshare
