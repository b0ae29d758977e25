/*
 * Writes files by staging, manages application folders, reads files under a size limit and finds
 * the user's data folders. A write goes to a random temporary name beside the target, is synced,
 * and is then renamed over it; names left behind are recognised by their pattern, which must match
 * what the constructor builds. AppFolder holds a descriptor and reaches its entries relative to
 * that, so it keeps to the folder it opened even if the path later names another. Writes and
 * folder set-up throw, while removals return an errno value.
 */
#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>

#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/staged_file.hpp"
#include "util/text.hpp"

namespace vq::fs {

namespace {

std::string sys_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace

// The temporary file sits in the target's own folder because a rename works only within one file
// system. The longest name is 1 + 200 + 1 + 12 + 4 = 218 bytes.
StagedFile::StagedFile(const stdfs::path& target, unsigned mode, bool keep_mode) : target_(target) {
  // The name is cut so the temporary name stays within NAME_MAX (255) even for
  // a target whose own name is near that limit.
  tmp_ = target.parent_path() / ("." + target.filename().string().substr(0, 200) + "." +
                                 crypto::hex(crypto::random_bytes(6)) + ".tmp");
  mode_t m = mode & 07777;
  // An existing regular file passes its mode on to the new one; otherwise the mode given applies.
  if (keep_mode) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) m = st.st_mode & 07777;
  }
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, m);
  if (fd_ < 0) {
    done_ = true;
    throw WriteError(sys_error(tmp_.string(), errno), WriteStage::temporary, errno);
  }
  // umask must not widen or narrow the mode.
  if (::fchmod(fd_, m) != 0) throw fail(errno, WriteStage::temporary);
}

StagedFile::~StagedFile() { discard(); }

// May be called more than once. After a commit done_ is set, so the temporary name, now gone, is
// not unlinked.
void StagedFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!done_) ::unlink(tmp_.c_str());
  done_ = true;
}

// Cleans up itself because the constructor throws through it, and no destructor runs for an object
// whose constructor threw. err is passed by value, as close and unlink may change errno.
WriteError StagedFile::fail(int err, WriteStage stage) {
  discard();
  return WriteError(sys_error(stage == WriteStage::temporary ? tmp_.string() : target_.string(), err), stage, err);
}

void StagedFile::append(std::string_view bytes) {
  if (fd_ < 0) throw fail(EBADF, WriteStage::temporary);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno, WriteStage::temporary);
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += bytes.size();
}

void StagedFile::finish() {
  // Lets commit call this again after atomic_write already has.
  if (finished_) return;
  if (fd_ < 0) throw fail(EBADF, WriteStage::temporary);
  // Synced before the rename; otherwise a crash could leave the target's name on data that never
  // reached the disk.
  if (::fsync(fd_) != 0) throw fail(errno, WriteStage::temporary);
  // Given up before the close: after a failed close, discard must not close the same number again.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) throw fail(errno, WriteStage::temporary);
  finished_ = true;
}

void StagedFile::commit() {
  finish();
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) throw fail(errno, WriteStage::replace);
  // From here the new content is in place. A throw further down means that the rename may not
  // survive a crash, not that the old file is back.
  done_ = true;
  // The rename itself reaches the disk only with the folder.
  auto dir = target_.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw fail(errno, WriteStage::replace);
  if (::fsync(dfd) != 0) {
    int e = errno;
    ::close(dfd);
    throw fail(e, WriteStage::replace);
  }
  ::close(dfd);
}

bool atomic_write(const stdfs::path& path, std::string_view bytes, const WriteOptions& options) {
  StagedFile file(path, options.mode, options.keep_mode);
  file.append(bytes);
  file.finish();
  // Asked last, when the bytes are already synced. On false the destructor removes the temporary
  // file and the target stays as it was.
  if (options.before_replace && !options.before_replace()) return false;
  file.commit();
  return true;
}

bool is_staged_temp_name(std::string_view name) {
  constexpr std::size_t kHex = 12;
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() < 2 + 1 + kHex + kEnd.size() || name.front() != '.' || !name.ends_with(kEnd)) return false;
  const auto digits = name.substr(name.size() - kEnd.size() - kHex, kHex);
  if (name[name.size() - kEnd.size() - kHex - 1] != '.') return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_staged_temp_name_of(std::string_view name, std::string_view target) {
  // "." + the target's name (cut at 200 bytes) + ".<12 hex digits>.tmp"
  constexpr std::size_t kTail = 1 + 12 + 4;
  // The pattern test comes first, as it assures the length the subtraction needs. For 'a.json' a
  // match is '.a.json.0123456789ab.tmp'.
  return is_staged_temp_name(name) && name.substr(1, name.size() - 1 - kTail) == target.substr(0, 200);
}

void ensure_dir(const stdfs::path& dir, unsigned mode) {
  const stdfs::path target = dir.has_filename() ? dir : dir.parent_path();
  std::error_code ec;
  // Missing parents get the default mode under the umask; only the last folder gets the mode
  // given.
  if (target.has_parent_path()) stdfs::create_directories(target.parent_path(), ec);
  if (ec) throw FolderError(sys_error(dir.string(), ec.value()), ec.value());
  // Made closed to other users and given its mode below, so they cannot enter before that is set.
  if (::mkdir(target.c_str(), 0700) != 0) {
    const int e = errno;
    // An existing folder, also one reached through a link, is accepted with its mode left alone;
    // anything else there is an error.
    if (e != EEXIST) throw FolderError(sys_error(dir.string(), e), e);
    struct stat st {};
    const int found = ::stat(target.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (found != 0) throw FolderError(sys_error(dir.string(), found), found);
    return;
  }
  // Made here: the mode given, whatever the umask.
  if (::chmod(target.c_str(), mode & 07777) != 0) {
    const int e = errno;
    throw FolderError(sys_error(dir.string(), e), e);
  }
}

// Nothing comes back only for a missing folder with create off; other failures to open throw.
// O_NOFOLLOW looks at the last part of the path alone, so links among the parents are followed.
std::optional<AppFolder> AppFolder::open(const stdfs::path& dir, bool create) {
  if (create) ensure_dir(dir, 0700);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT && !create) return std::nullopt;
    // O_DIRECTORY answers a link with ENOTDIR; the link is what is refused.
    struct stat st {};
    if (e == ENOTDIR && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
    throw FolderError(sys_error(dir.string(), e), e);
  }
  return AppFolder(dir, fd);
}

AppFolder::AppFolder(AppFolder&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

AppFolder& AppFolder::operator=(AppFolder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

AppFolder::~AppFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<AppFolder::Entry> AppFolder::entries() const {
  std::vector<Entry> out;
  // Its own descriptor: closedir closes what fdopendir took.
  const int list_fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return out;
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    ::close(list_fd);
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are not followed, so one is neither regular nor directory. An entry gone since readdir
    // is skipped.
    if (::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry entry;
    entry.name = std::string(name);
    entry.regular = S_ISREG(st.st_mode);
    entry.directory = S_ISDIR(st.st_mode);
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

int AppFolder::remove(std::string_view name) const noexcept {
  const std::string n(name);
  if (n.empty() || n.find_first_of(std::string_view("/\0", 2)) != std::string::npos) return EINVAL;
  if (::unlinkat(fd_, n.c_str(), 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  // As remove(3): an empty folder goes too, a full one gives ENOTEMPTY.
  return ::unlinkat(fd_, n.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Gives 0 or an errno value, EEXIST when the new name is taken. An error from the open or fchmod
// comes after the rename, so the file then already has its new name.
int AppFolder::rename_new(std::string_view from, std::string_view to) const noexcept {
  const std::string f(from), t(to);
  for (const std::string* n : {&f, &t})
    if (n->empty() || n->find_first_of(std::string_view("/\0", 2)) != std::string::npos) return EINVAL;
  if (::renameat2(fd_, f.c_str(), fd_, t.c_str(), RENAME_NOREPLACE) != 0) return errno;
  // Opened without following a link: the name was ours a moment ago.
  const int file = ::openat(fd_, t.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return errno;
  const int e = ::fchmod(file, 0600) == 0 ? 0 : errno;
  ::close(file);
  return e;
}

namespace {

// Deeper trees than this are left (no stack is spent on a crafted one).
constexpr int kMaxTreeDepth = 256;

// Tries a plain unlink first, which also removes a link without touching what it points to; only
// EISDIR leads into the folder. Goes on past failures among the entries and returns the first one,
// so a later ENOTEMPTY does not hide the cause.
int remove_tree_at(int parent, const char* name, int depth) noexcept {
  if (::unlinkat(parent, name, 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  if (depth >= kMaxTreeDepth) return ELOOP;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // A folder of ours sealed read-only (a held transfer) takes removals again.
  struct stat st {};
  // Only a folder of this user that lacks some owner right is changed: 0500 becomes 0700.
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
    ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  // The names first, then the removals: the listing never sees its own changes.
  std::vector<std::string> names;
  // closedir closes the copy, while fd stays open for the removals.
  const int list_fd = ::dup(fd);
  DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (d) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  } else if (list_fd >= 0) {
    ::close(list_fd);
  }
  int first = 0;
  for (const auto& n : names) {
    const int r = remove_tree_at(fd, n.c_str(), depth + 1);
    if (r != 0 && first == 0) first = r;
  }
  ::close(fd);
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && first == 0) first = errno;
  return first;
}

}  // namespace

int AppFolder::remove_tree(std::string_view name) const noexcept {
  const std::string n(name);
  // '.' and '..' are refused too, as they would aim the walk at this folder or its parent.
  if (n.empty() || n == "." || n == ".." || n.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return EINVAL;
  return remove_tree_at(fd_, n.c_str(), 0);
}

void ensure_app_folder(const stdfs::path& dir) { AppFolder::open(dir, true); }

bool is_stale_temporary(const AppFolder::Entry& e, std::chrono::system_clock::time_point before) {
  return e.regular && e.modified < before && is_staged_temp_name(e.name);
}

std::size_t sweep_temporary_files(const stdfs::path& dir, std::chrono::system_clock::time_point before) {
  std::optional<AppFolder> folder;
  try {
    folder = AppFolder::open(dir, false);
  } catch (const Error&) {
  }
  if (!folder) return 0;
  std::size_t removed = 0;
  for (const auto& e : folder->entries())
    if (is_stale_temporary(e, before) && folder->remove(e.name) == 0) ++removed;
  return removed;
}

// Gives up to max_bytes + 1 bytes without an error: a limit of 100 on a longer file returns 101,
// which is how a caller can tell that the limit was passed.
std::optional<std::string> read_file_capped(const stdfs::path& path, std::size_t max_bytes, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (out.size() <= max_bytes) {
    std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

BoundedFile read_file_bounded(const stdfs::path& path, std::uint64_t max_bytes) {
  BoundedFile out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    out.error = std::strerror(errno);
    ::close(fd);
    return out;
  }
  // Refused by its size before a byte is read. Pipes and the like have no such size and are caught
  // in the loop.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    out.too_large = true;
    return out;
  }
  std::string bytes;
  // The size it had when opened, so a file of that size grows no copies.
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = std::strerror(errno);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    // Also catches a file that grew after fstat. bytes.size() never exceeds max_bytes here, so the
    // subtraction cannot wrap.
    if (static_cast<std::uint64_t>(n) > max_bytes - bytes.size()) {
      ::close(fd);
      out.too_large = true;
      return out;
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.bytes = std::move(bytes);
  return out;
}

std::optional<std::string> read_file(const stdfs::path& path, std::string* error) {
  // One below the largest size_t, so max_bytes + 1 does not wrap to 0.
  return read_file_capped(path, std::size_t(-1) - 1, error);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env(name);
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return v;
}

std::optional<stdfs::path> home_dir() {
  auto h = env_nonempty("HOME");
  if (!h || !stdfs::path(*h).is_absolute()) return std::nullopt;
  return stdfs::path(*h);
}

namespace {

std::optional<stdfs::path> windows_or_xdg(const char* win, const char* xdg, const char* fallback) {
  // The Windows variable comes first, then the XDG one, then the fallback under HOME. An empty or
  // relative value is passed over and is not an error.
  if (auto v = env(win); v && !v->empty() && text::is_valid_utf8(*v) && stdfs::path(*v).is_absolute())
    return stdfs::path(*v);
  if (auto v = env(xdg); v && stdfs::path(*v).is_absolute()) return stdfs::path(*v);
  if (auto h = home_dir()) return *h / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<stdfs::path> app_data_dir() { return windows_or_xdg("APPDATA", "XDG_CONFIG_HOME", ".config"); }
std::optional<stdfs::path> local_app_data_dir() {
  return windows_or_xdg("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

std::optional<stdfs::path> studio_data_dir() {
  auto base = app_data_dir();
  if (!base) return std::nullopt;
  return *base / "@velqor" / "studio";
}

}  // namespace vq::fs
