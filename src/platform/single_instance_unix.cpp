#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::platform {

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folder must be ours and closed to everyone else.
std::optional<std::string> secure_dir(const std::filesystem::path& dir) {
  try {
    fs::ensure_dir(dir, 0700);
  } catch (const std::exception& e) {
    return e.what();
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno_text(dir.string());
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
  if (st.st_uid != ::getuid()) return dir.string() + " belongs to another user";
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return errno_text(dir.string());
  return std::nullopt;
}

bool fill_addr(const std::filesystem::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  auto s = p.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Reads until '\n', EOF, the size cap or the deadline.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf.size() <= kMaxMessage) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return buf.empty() ? std::nullopt : std::optional<std::string>(buf);
    buf.append(chunk, static_cast<std::size_t>(n));
    if (auto nl = buf.find('\n'); nl != std::string::npos) return buf.substr(0, nl);
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string encode(const InstanceMessage& m) {
  json::array args;
  for (const auto& a : m.args) args.emplace_back(text::lossy_utf8(a));
  return json::write(json::object{{"args", std::move(args)}, {"cwd", text::lossy_utf8(m.cwd)}}) + "\n";
}

std::optional<InstanceMessage> decode(std::string_view line) {
  auto v = json::try_parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  InstanceMessage m;
  auto* args = json::find(v->get_object(), "args");
  if (!args || !args->is_array()) return std::nullopt;
  for (const auto& a : args->get_array()) {
    if (!a.is_string()) return std::nullopt;
    m.args.emplace_back(a.get_string());
  }
  if (auto cwd = json::get_string(v->get_object(), "cwd")) m.cwd = *cwd;
  return m;
}

class UnixInstance : public SingleInstance {
 public:
  UnixInstance(int lock_fd, int listen_fd, std::filesystem::path socket, Handler handler)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_(std::move(socket)), handler_(std::move(handler)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~UnixInstance() override {
    stop_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::unlink(socket_.c_str());
    ::close(listen_fd_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
    ::close(lock_fd_);  // releases the lock last, after the socket is gone
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, 500);
      if (r <= 0 || stop_) continue;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      log::line("[single-instance] refused a peer of another user");
      return;
    }
    auto line = read_line(fd, std::chrono::seconds(2));
    if (!line) return;
    auto msg = decode(*line);
    if (!msg) return;
    write_all(fd, "ok\n");
    if (handler_) handler_(std::move(*msg));
  }

  int lock_fd_;
  int listen_fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool forward(const std::filesystem::path& socket, const InstanceMessage& m, std::string& error) {
  sockaddr_un addr{};
  if (!fill_addr(socket, addr)) {
    error = "socket path too long";
    return false;
  }
  // The first instance may hold the lock but not listen yet: retry briefly.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno_text("socket");
      return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool ok = write_all(fd, encode(m));
      auto ack = ok ? read_line(fd, std::chrono::seconds(5)) : std::nullopt;
      ::close(fd);
      if (ack && *ack == "ok") return true;
      error = "the running instance did not answer";
      return false;
    }
    error = errno_text("connect " + socket.string());
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::filesystem::path default_instance_dir() {
  if (auto x = fs::env_nonempty("XDG_RUNTIME_DIR"); x && std::filesystem::path(*x).is_absolute())
    return std::filesystem::path(*x) / "velqor-studio";
  return std::filesystem::temp_directory_path() / ("velqor-studio-" + std::to_string(::getuid()));
}

InstanceStart start_single_instance(const std::filesystem::path& dir, const InstanceMessage& self,
                                    SingleInstance::Handler on_message) {
  InstanceStart out;
  if (auto err = secure_dir(dir)) {
    out.error = *err;
    return out;
  }
  auto lock_path = dir / kLockName;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    out.error = errno_text(lock_path.string());
    return out;
  }
  auto socket_path = dir / kSocketName;
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) {
      out.error = errno_text(lock_path.string());
      return out;
    }
    out.forwarded = forward(socket_path, self, out.error);
    return out;
  }
  // We hold the lock: whatever socket is there is stale.
  ::unlink(socket_path.c_str());
  sockaddr_un addr{};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !fill_addr(socket_path, addr)) {
    out.error = fd < 0 ? errno_text("socket") : "socket path too long";
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    return out;
  }
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    out.error = errno_text("bind " + socket_path.string());
    ::close(fd);
    ::close(lock_fd);
    return out;
  }
  out.primary = std::make_unique<UnixInstance>(lock_fd, fd, socket_path, std::move(on_message));
  return out;
}

}  // namespace vq::platform
