/*
 * Sets up a private Unix stream socket for one user and checks who connects to it.
 * local_socket_dir picks the folder, ensure_private_dir judges it, and listen_local takes a lock
 * file there before it touches the socket's name. The LocalListener it returns keeps that lock
 * until it is destroyed. accept_local does not look at the peer, so callers combine it with
 * local_peer_uid and local_peer_allowed.
 */
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fs.hpp"

namespace vq::platform {

namespace {
std::string errno_text(const std::string& what, int e) { return what + ": " + std::strerror(e); }
}  // namespace

std::optional<std::filesystem::path> local_socket_dir() {
  if (auto run = fs::env_nonempty("XDG_RUNTIME_DIR")) return std::filesystem::path(*run) / "velqor";
  if (auto data = fs::studio_data_dir()) return *data / "pipes";
  return std::nullopt;
}

std::optional<std::string> ensure_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno_text(dir.string(), errno);
    try {
      if (dir.has_parent_path()) fs::ensure_dir(dir.parent_path(), 0700);
    } catch (const std::exception& e) {
      return e.what();
    }
    // EEXIST is accepted because another process may create the folder between the two calls; the
    // second lstat then fills st, and the checks below judge whatever is really there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_text(dir.string(), errno);
    if (::lstat(dir.c_str(), &st) != 0) return errno_text(dir.string(), errno);
  }
  if (S_ISLNK(st.st_mode)) return dir.string() + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
  if (st.st_uid != ::geteuid()) return dir.string() + " belongs to another user";
  // Mode 0750 leaves 050 under this mask and is refused; 0700 leaves 0 and passes.
  if (st.st_mode & 077) return dir.string() + " is open to other users";
  return std::nullopt;
}

LocalListener::LocalListener(int fd, int lock_fd, std::filesystem::path path)
    : fd_(fd), lock_fd_(lock_fd), path_(std::move(path)) {}

LocalListener::~LocalListener() {
  if (fd_ >= 0) ::close(fd_);
  // Still under our lock: the name is ours to remove.
  ::unlink(path_.c_str());
  // The lock goes last: dropped before the unlink, another process could take the name and lose
  // its new socket file.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Only the descriptor changes hands. The destructor still removes the socket file and drops the
// lock, so the listener must outlive the use of the descriptor.
int LocalListener::release_fd() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::variant<std::unique_ptr<LocalListener>, std::string> listen_local(const std::filesystem::path& dir,
                                                                      const std::string& name) {
  auto path = dir / name;
  auto lock_path = dir / (name + ".lock");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating null: with the 108 bytes Linux gives sun_path, 107
  // characters fit and 108 are refused.
  if (path.native().size() >= sizeof addr.sun_path) return "socket path too long: " + path.string();
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return errno_text(lock_path.string(), errno);
  // The kernel drops a flock when its last descriptor closes, so a crashed process leaves the lock
  // file behind but not the lock.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lock_fd);
    if (e == EWOULDBLOCK) return path.string() + " is already in use by another process";
    return errno_text(lock_path.string(), e);
  }
  // A socket file left by an ended run; the lock makes the name ours.
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int e = errno;
    ::close(lock_fd);
    return errno_text("socket", e);
  }
  std::string failed;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) failed = "bind";
  else if (::chmod(path.c_str(), 0600) != 0) failed = "chmod";
  else if (::listen(fd, SOMAXCONN) != 0) failed = "listen";
  if (!failed.empty()) {
    // Saved before the clean-up calls, which can overwrite errno.
    int e = errno;
    ::close(fd);
    // After a failed bind no socket file of ours exists to remove.
    if (failed != "bind") ::unlink(path.c_str());
    ::close(lock_fd);
    return errno_text(failed + " " + path.string(), e);
  }
  return std::make_unique<LocalListener>(fd, lock_fd, path);
}

int accept_local(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

std::optional<std::uint32_t> local_peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(cred.uid);
}

bool local_peer_allowed(std::uint32_t uid) { return uid == ::geteuid() || uid == 0; }

}  // namespace vq::platform
