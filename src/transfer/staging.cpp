/*
 * Guards access to files in the bundle staging folder. resolve_staged_bundle_path turns a given
 * path into a canonical one directly inside the folder, and read_staged_file then opens that
 * result and reads it under a byte limit. Call them in that order: the reader checks the file's
 * identity and type but not which folder it is in.
 */
#include "transfer/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transfer/bundle_text.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"

namespace vq {

namespace stdfs = std::filesystem;

std::filesystem::path resolve_staged_bundle_path(const stdfs::path& staging_dir, const stdfs::path& path,
                                                 bool must_exist) {
  if (!path.has_filename()) throw Error("bundle path has no file name");
  if (!path.has_parent_path()) throw Error("bundle path has no parent directory");
  std::error_code ec;
  // The root itself is never taken through a link: what is written or
  // removed here would land in the folder it names.
  try {
    // Opened just for the check; the result is dropped. It has to come before canonical, which
    // would resolve a link silently.
    fs::AppFolder::open(staging_dir, false);
  } catch (const fs::FolderError& e) {
    throw Error("bundle staging directory is unavailable: " +
                std::error_code(e.code(), std::generic_category()).message());
  }
  auto staging = stdfs::canonical(staging_dir, ec);
  if (ec) throw Error("bundle staging directory is unavailable: " + ec.message());
  auto parent = stdfs::canonical(path.parent_path(), ec);
  if (ec) throw Error("bundle parent directory is unavailable: " + ec.message());
  // Equality, not a prefix test, so a file in a sub-folder is refused too.
  if (parent != staging) throw Error("bundle path escaped staging directory");
  auto candidate = parent / path.filename();
  struct stat st{};
  // lstat doesn't follow a link, so the type check below sees the link and refuses it. A final
  // name of ".." passes the parent comparison but fails there as a directory.
  if (::lstat(candidate.c_str(), &st) != 0) {
    int e = errno;
    // With must_exist off, only ENOENT is tolerated; a permission error still throws.
    if (must_exist || e != ENOENT) throw Error(std::string("bundle file is unavailable: ") + std::strerror(e));
    return candidate;
  }
  if (!S_ISREG(st.st_mode)) throw Error("bundle path must be a regular file");
  auto resolved = stdfs::canonical(candidate, ec);
  if (ec) throw Error("bundle file is unavailable: " + ec.message());
  // Compared again because canonical would follow a link put under the name after the lstat.
  if (resolved.parent_path() != staging) throw Error("bundle path escaped staging directory");
  return resolved;
}

std::string read_staged_file(const stdfs::path& resolved, const char* error_prefix, std::uint64_t max_bytes) {
  auto fail = [&](int e) { return Error(std::string(error_prefix) + std::strerror(e)); };
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw fail(errno);
  struct stat opened{}, named{};
  // The file opened must still be the regular file that was checked by name.
  if (::fstat(fd, &opened) != 0 || ::lstat(resolved.c_str(), &named) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    ::close(fd);
    throw Error("bundle path must be a regular file");
  }
  // Refuses an oversized file before memory is reserved for it; exactly max_bytes is accepted.
  if (static_cast<std::uint64_t>(opened.st_size) > max_bytes) {
    ::close(fd);
    throw Error(kBundleTooLarge);
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(opened.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      throw fail(e);
    }
    if (n == 0) break;
    // out never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes held, a read of 20 is refused because 20 > 10.
    if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      throw Error(kBundleTooLarge);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vq
