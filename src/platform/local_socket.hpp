#pragma once
// Local stream sockets for one user: a listening Unix socket inside a private
// folder, owned through a lock file for the life of the listener, with the
// peer's uid checked on every accepted connection.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vq::platform {

// $XDG_RUNTIME_DIR/velqor when XDG_RUNTIME_DIR is set, else "pipes" in the
// studio data folder; nothing when neither can be named.
std::optional<std::filesystem::path> local_socket_dir();

// Creates the folder (mode 0700) when missing, then checks it with lstat: a
// real folder, not a link, owned by this user, no group or other bits.
// The reason when it is not fit for sockets.
std::optional<std::string> ensure_private_dir(const std::filesystem::path& dir);

// A listening socket (non-blocking, close-on-exec, mode 0600) and the lock
// that makes its name ours. Closing it removes the socket file.
class LocalListener {
 public:
  LocalListener(int fd, int lock_fd, std::filesystem::path path);
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  int fd() const { return fd_; }
  // Hands the listening descriptor to its new owner (which closes it).
  int release_fd();
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  int lock_fd_;
  std::filesystem::path path_;
};

// Binds dir/name. Fails (with a description) when another process holds the
// name's lock, the path is too long or the system refuses.
std::variant<std::unique_ptr<LocalListener>, std::string> listen_local(const std::filesystem::path& dir,
                                                                      const std::string& name);

// accept4 with close-on-exec and non-blocking set. -1 with errno on failure.
int accept_local(int listen_fd);

// The uid of the connected peer, or nothing when the system cannot tell.
std::optional<std::uint32_t> local_peer_uid(int fd);
// Same user as this process, or root.
bool local_peer_allowed(std::uint32_t uid);

}  // namespace vq::platform
