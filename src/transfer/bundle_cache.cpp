#include "transfer/bundle_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "transfer/bundle_text.hpp"
#include "util/fs.hpp"
#include "util/staged_file.hpp"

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

std::optional<std::string> read_bundle_cache(std::string_view key, bool* too_large, std::uint64_t bound) {
  try {
    auto dir = bundle_cache_dir();
    if (!dir) return std::nullopt;
    auto read = fs::read_file_bounded(entry_path(*dir, key), bound);
    if (too_large) *too_large = read.too_large;
    return std::move(read.bytes);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> bundle_cache_entry_size(std::string_view key) {
  try {
    auto dir = bundle_cache_dir();
    if (!dir) return std::nullopt;
    std::error_code ec;
    const auto path = entry_path(*dir, key);
    if (!stdfs::is_regular_file(path, ec)) return std::nullopt;
    const auto size = stdfs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
  } catch (...) {
    return std::nullopt;
  }
}

void remove_bundle_cache(std::string_view key) {
  try {
    auto dir = bundle_cache_dir();
    if (!dir) return;
    std::error_code ignored;
    stdfs::remove(entry_path(*dir, key), ignored);
  } catch (...) {
  }
}

namespace {

// A date further ahead of the listing than this is no age: the clock was
// set back, and the file would otherwise outlive every entry written since.
constexpr auto kClockAhead = std::chrono::minutes(1);

// The entries this process is writing now. Their temporary files are
// neither counted nor removed: the write would lose its entry, and each is
// counted by its own writer once it lands (counted before, a slow write made
// the writers before it give up entries the cap holds once it lands).
class WritesUnderWay {
 public:
  void begin(const std::string& target) {
    std::lock_guard l(m_);
    targets_.insert(target);
  }
  void end(const std::string& target) {
    std::lock_guard l(m_);
    if (auto it = targets_.find(target); it != targets_.end()) targets_.erase(it);
  }
  bool writing(std::string_view file) const {
    std::lock_guard l(m_);
    for (const auto& t : targets_)
      if (fs::is_staged_temp_name_of(file, t)) return true;
    return false;
  }

 private:
  mutable std::mutex m_;
  std::multiset<std::string> targets_;
};

WritesUnderWay& writes_under_way() {
  static WritesUnderWay w;
  return w;
}

}  // namespace

void enforce_bundle_cache_cap(const stdfs::path& dir, std::uint64_t cap) {
  // One at a time: two writers landing together would each remove the oldest
  // of their own listing, and every removal after the first make room again.
  static std::mutex one_at_a_time;
  std::lock_guard l(one_at_a_time);
  std::optional<fs::AppFolder> folder;
  try {
    folder = fs::AppFolder::open(dir, false);
  } catch (...) {
  }
  if (!folder) return;
  // Links and folders are neither counted nor removed.
  std::vector<fs::AppFolder::Entry> files;
  for (auto& e : folder->entries())
    if (e.regular && !writes_under_way().writing(e.name)) files.push_back(std::move(e));
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  if (total <= cap) return;
  // Read after the listing: every date written before it is at most this.
  const auto ahead = std::chrono::system_clock::now() + kClockAhead;
  auto age = [&](const fs::AppFolder::Entry& f) {
    return f.modified > ahead ? std::chrono::system_clock::time_point::min() : f.modified;
  };
  std::stable_sort(files.begin(), files.end(), [&](const auto& a, const auto& b) { return age(a) < age(b); });
  for (const auto& f : files) {
    if (total <= cap) break;
    // Gone already (another process's sweep): its room is free too.
    const int failed = folder->remove(f.name);
    if (failed == 0 || failed == ENOENT) total -= std::min(total, f.size);
  }
}

bool write_bundle_cache(std::string_view key, std::string_view bytes, std::uint64_t cap) {
  bool stored = false;
  try {
    auto dir = bundle_cache_dir();
    if (!dir) return false;
    try {
      fs::ensure_app_folder(*dir);
    } catch (...) {
      return false;
    }
    const auto target = entry_path(*dir, key);
    const std::string name = target.filename().string();
    writes_under_way().begin(name);
    try {
      // A temporary name of its own per write (the key, a random part,
      // ".tmp"), so two writers of one key never mix their bytes.
      fs::atomic_write(target, bytes, 0600);
      stored = true;
    } catch (...) {
    }
    writes_under_way().end(name);
    enforce_bundle_cache_cap(*dir, cap);
  } catch (...) {
  }
  return stored;
}

}  // namespace vq::transfer
