#include "transfer/bundle_cache.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "transfer/bundle_text.hpp"
#include "util/fs.hpp"

namespace vq::transfer {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kCacheFolder = "workshare-bundle-cache";

stdfs::path entry_path(const stdfs::path& dir, std::string_view key) {
  return dir / (std::string(key) + ".bin");
}

}  // namespace

std::optional<stdfs::path> bundle_cache_dir() {
  auto data = fs::studio_data_dir();
  if (!data) return std::nullopt;
  return *data / kCacheFolder;
}

std::optional<std::string> read_bundle_cache(std::string_view key, bool* too_large) {
  try {
    auto dir = bundle_cache_dir();
    if (!dir) return std::nullopt;
    auto read = fs::read_file_bounded(entry_path(*dir, key), kMaxBundleBytes);
    if (too_large) *too_large = read.too_large;
    return std::move(read.bytes);
  } catch (...) {
    return std::nullopt;
  }
}

void enforce_bundle_cache_cap(const stdfs::path& dir, std::uint64_t cap, const std::optional<stdfs::path>& newest) {
  std::optional<fs::AppFolder> folder;
  try {
    folder = fs::AppFolder::open(dir, false);
  } catch (...) {
  }
  if (!folder) return;
  // Links and folders are neither counted nor removed.
  std::vector<fs::AppFolder::Entry> files;
  for (auto& e : folder->entries())
    if (e.regular) files.push_back(std::move(e));
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  if (total <= cap) return;
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.modified < b.modified; });
  if (newest) {
    const auto newest_name = newest->filename().native();
    std::stable_partition(files.begin(), files.end(), [&](const auto& f) { return f.name != newest_name; });
  }
  for (const auto& f : files) {
    if (total <= cap) break;
    if (folder->remove(f.name) == 0) total -= std::min(total, f.size);
  }
}

void write_bundle_cache(std::string_view key, std::string_view bytes) {
  try {
    auto dir = bundle_cache_dir();
    if (!dir) return;
    try {
      fs::ensure_app_folder(*dir);
    } catch (...) {
      return;
    }
    try {
      // A temporary name of its own per write (the key, a random part,
      // ".tmp"), so two writers of one key never mix their bytes.
      fs::atomic_write(entry_path(*dir, key), bytes, 0600);
    } catch (...) {
    }
    enforce_bundle_cache_cap(*dir, kBundleCacheCap, entry_path(*dir, key));
  } catch (...) {
  }
}

}  // namespace vq::transfer
