#pragma once
// Version thumbnails on this machine: one data-URL text file per account and
// key in the workshare-thumbs folder. Storing one also gives its picture to
// every recent-project row of that account whose preview key is that key.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/account.hpp"
#include "app/db.hpp"
#include "app/leftovers.hpp"

namespace vq::workshare {

inline constexpr std::size_t kMaxThumbnailBytes = 2'097'152;
inline constexpr std::string_view kThumbNotDataUrl = "썸네일은 data URL 형식이어야 합니다";
inline constexpr std::string_view kThumbTooLarge = "썸네일이 너무 큽니다";

// The checks of a put after the key's: throws the texts above.
void check_thumbnail_data_url(std::string_view data_url);

// Writes the file whole (a reader never sees half of it), then fills the
// preview picture of the account's rows that carry the key. Runs on a
// blocking thread; throws the system's or the database's text.
void set_recent_preview_thumbnail(const std::filesystem::path& dir, const AccountHandle& account,
                                  std::string_view data_url, std::string_view key, StudioDb& db);

// Earlier versions' thumbnails, named by the derived key alone, become
// `account`'s (renamed "<account>-<derived key>.txt"; one the account
// already has stays as it is). Returns how many it took. Blocking.
std::size_t adopt_version_thumbnails(const AccountHandle& account, const std::filesystem::path& dir);

// What killed writes of version thumbnails leave: the temporary files of
// workshare-thumbs.
LeftoverRule thumbs_leftover_rule();

}  // namespace vq::workshare
