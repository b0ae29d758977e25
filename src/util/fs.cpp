#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

StagedFile::StagedFile(const stdfs::path& target, unsigned mode, bool keep_mode) : target_(target) {
  // The name is cut so the temporary name stays within NAME_MAX (255) even for
  // a target whose own name is near that limit.
  tmp_ = target.parent_path() / ("." + target.filename().string().substr(0, 200) + "." +
                                 crypto::hex(crypto::random_bytes(6)) + ".tmp");
  mode_t m = mode & 07777;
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

void StagedFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!done_) ::unlink(tmp_.c_str());
  done_ = true;
}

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
  if (finished_) return;
  if (fd_ < 0) throw fail(EBADF, WriteStage::temporary);
  if (::fsync(fd_) != 0) throw fail(errno, WriteStage::temporary);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) throw fail(errno, WriteStage::temporary);
  finished_ = true;
}

void StagedFile::commit() {
  finish();
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) throw fail(errno, WriteStage::replace);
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
  if (options.before_replace && !options.before_replace()) return false;
  file.commit();
  return true;
}

void ensure_dir(const stdfs::path& dir, unsigned mode) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) throw Error(sys_error(dir.string(), ec.value()));
  if (::chmod(dir.c_str(), mode) != 0) throw Error(sys_error(dir.string(), errno));
}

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

std::optional<std::string> read_file(const stdfs::path& path, std::string* error) {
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
