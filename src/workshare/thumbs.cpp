/*
 * Checks thumbnail data URLs, stores them as text files per account and key, and copies a usable
 * picture into the matching recent-project rows. The file is written before the rows are updated,
 * so a failed update still leaves the thumbnail on disk. A separate pass renames files that carry
 * no account so that they belong to one.
 */
#include "workshare/thumbs.hpp"

#include "util/error.hpp"
#include "util/fs.hpp"
#include "workshare/graph.hpp"

namespace vq::workshare {

void check_thumbnail_data_url(std::string_view data_url) {
  // The prefix is 11 characters long; only it and the total size are checked, not the image type
  // or the payload.
  if (data_url.size() < 11 || !data_url.starts_with("data:image/")) throw Error(std::string(kThumbNotDataUrl));
  if (data_url.size() > kMaxThumbnailBytes) throw Error(std::string(kThumbTooLarge));
}

void set_recent_preview_thumbnail(const std::filesystem::path& dir, const AccountHandle& account,
                                  std::string_view data_url, std::string_view key, StudioDb& db) {
  fs::ensure_app_folder(dir);
  fs::atomic_write(thumb_file(dir, account, key), data_url);
  auto preview = normalize_preview_url(data_url);
  // The file is already stored here; only the row update is skipped.
  if (!preview) return;
  db.with_lock([&](Connection& conn) {
    AccountRows rows(conn, account.key());
    rows.prepare(
            "UPDATE workshare_recent_projects SET preview_thumbnail_url = ?2 "
            "WHERE account = :account AND preview_thumb_key = ?1")
        .bind(1, key)
        .bind(2, *preview)
        .exec();
  });
}

namespace {

// The derived key of a thumbnail of no account ("<32 hex>.txt"), or nothing.
std::optional<std::string_view> unowned_thumb(std::string_view name) {
  constexpr std::string_view kEnd = ".txt";
  // Exactly 32 + 4 = 36 characters, so a name with an account in front is too long to be adopted
  // again.
  if (name.size() != 32 + kEnd.size() || !name.ends_with(kEnd)) return std::nullopt;
  auto stem = name.substr(0, 32);
  for (char ch : stem)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
  return stem;
}

}  // namespace

std::size_t adopt_version_thumbnails(const AccountHandle& account, const std::filesystem::path& dir) {
  auto folder = fs::AppFolder::open(dir, false);
  if (!folder) return 0;
  std::size_t adopted = 0;
  for (const auto& e : folder->entries()) {
    if (!e.regular) continue;
    auto stem = unowned_thumb(e.name);
    if (!stem) continue;
    if (folder->rename_new(e.name, account.file_name(std::string(*stem) + ".txt", '-')) == 0) ++adopted;
  }
  return adopted;
}

LeftoverRule thumbs_leftover_rule() {
  return temporary_files_rule([] { return std::optional(workshare_thumbs_dir()); });
}

}  // namespace vq::workshare
