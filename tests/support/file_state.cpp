/*
 * Reads and changes file metadata for tests through stat, utimensat and a directory listing. A
 * failed system call surfaces as an exception.
 */
#include "support/file_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

namespace vq::test {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + p.string());
  // The mask keeps the set-user-ID, set-group-ID and sticky bits beside the nine permission bits
  // and drops the file type.
  return st.st_mode & 07777;
}

void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto s = std::chrono::floor<std::chrono::seconds>(since);
  // Flooring keeps the nanoseconds at zero or above even before 1970, as utimensat requires: -0.25
  // s becomes -1 s plus 750000000 ns.
  const timespec times[2] = {{s.count(), 0}, {s.count(), static_cast<long>((since - s) / std::chrono::nanoseconds(1))}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed: " + p.string());
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vq::test
