/*
 * Lets one process hold a file lock and listen on a Unix socket in the instance folder, while
 * later starts hand it their arguments. start_single_instance opens the folder, tries the lock,
 * and then either binds the socket and builds a UnixInstance or calls forward. Each hand-over line
 * is JSON, travels on its own connection and is answered with "ok". The lock decides who is first,
 * so a start removes and binds the socket only while it holds the lock. UnixInstance owns the
 * folder, both descriptors and the listener thread until it is destroyed.
 */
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

#include "platform/descriptor_reserve.hpp"
#include "platform/local_socket.hpp"
#include "platform/read_line.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::platform {

namespace {

constexpr std::size_t kMaxMessage = kInstanceMessageLimit;
constexpr const char* kSocketName = "instance.sock";
constexpr const char* kLockName = "instance.lock";

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folder must be ours and closed to everyone else. It is opened without
// following a link at it, and the lock and the socket are reached through
// that descriptor, so a folder put in its place later is never used.
std::optional<fs::AppFolder> open_private_dir(const std::filesystem::path& dir, std::string& error) {
  std::optional<fs::AppFolder> folder;
  try {
    folder = fs::AppFolder::open(dir, true);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  // Asked of the open descriptor, not of the path, so the folder examined is the one used
  // afterwards.
  struct stat st {};
  if (::fstat(folder->fd(), &st) != 0) {
    error = errno_text(dir.string());
    return std::nullopt;
  }
  if (st.st_uid != ::getuid()) {
    error = dir.string() + " belongs to another user";
    return std::nullopt;
  }
  // Mode 0755 shares the bits 055 with 077 and is narrowed to 0700; a folder already at 0700 is
  // left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(folder->fd(), 0700) != 0) {
    error = errno_text(dir.string());
    return std::nullopt;
  }
  return folder;
}

// A name in the open folder as a path the socket calls take, whatever the
// folder's own path (and its length).
std::filesystem::path in_folder(const fs::AppFolder& folder, const char* name) {
  // With descriptor 7 this is /proc/self/fd/7/instance.sock, which fits sun_path however deep the
  // folder lies. It works only while the folder stays open.
  return std::filesystem::path("/proc/self/fd") / std::to_string(folder.fd()) / name;
}

bool fill_addr(const std::filesystem::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  auto s = p.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL makes a peer that has gone an error return instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class UnixInstance : public SingleInstance {
 public:
  // Takes ownership of both descriptors. The thread starts last, when the members it reads are
  // set.
  UnixInstance(fs::AppFolder folder, int lock_fd, int listen_fd, Handler handler)
      : folder_(std::move(folder)), lock_fd_(lock_fd), listen_fd_(listen_fd), handler_(std::move(handler)) {
    // Without a wake pipe, serve notices stop_ when its 500 ms poll runs out.
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    DescriptorReserve::process().refill();
    thread_ = std::thread([this] { serve(); });
  }
  ~UnixInstance() override {
    // stop_ is set before the byte is written, so the woken loop sees it. The join waits for a
    // handler still running, and only after it are the descriptors the thread uses closed.
    stop_ = true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::unlinkat(folder_.fd(), kSocketName, 0);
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
      // Out of descriptors: the reserve lets the start in; without one, wait
      // instead of spinning on a backlog that stays ready.
      if (fd < 0 && is_descriptor_exhaustion(errno)) {
        if (DescriptorReserve::process().release_one()) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        else std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
      DescriptorReserve::process().refill();
    }
  }

  void handle(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel reports the peer's uid, and it is compared before anything is read from the
    // connection.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      log::line("[single-instance] refused a peer of another user");
      return;
    }
    auto line = read_line(fd, std::chrono::seconds(2), kMaxMessage);
    if (!line) return;
    auto msg = decode_instance_message(*line);
    if (!msg) return;
    // Answered before the handler runs, so a slow handler does not use up the 5 seconds the sender
    // waits for its "ok".
    write_all(fd, "ok\n");
    if (handler_) handler_(std::move(*msg));
  }

  fs::AppFolder folder_;
  int lock_fd_;
  int listen_fd_;
  int wake_[2] = {-1, -1};
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connects to the running instance; the first instance may hold the lock but
// not listen yet, so this retries briefly.
int connect_instance(const std::filesystem::path& socket, std::string& error) {
  sockaddr_un addr{};
  if (!fill_addr(socket, addr)) {
    error = "socket path too long";
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno_text("socket");
      return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    error = errno_text("connect " + socket.string());
    ::close(fd);
    // Tested after the attempt, so at least one connect is made. A descriptor returned above
    // belongs to the caller.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Sends every line of the hand-over, each on its own connection, and counts
// those the running instance took.
bool forward(const std::filesystem::path& socket, const InstanceMessage& m, std::string& error) {
  auto lines = encode_instance_messages(m);
  std::size_t taken = 0;
  for (const auto& line : lines) {
    int fd = connect_instance(socket, error);
    if (fd < 0) break;
    bool ok = write_all(fd, line + "\n");
    auto ack = ok ? read_line(fd, std::chrono::seconds(5), kMaxMessage) : std::nullopt;
    ::close(fd);
    // The first failure ends the hand-over. With 1 of 3 lines taken the result is still true, and
    // the shortfall goes to the log.
    if (!ack || *ack != "ok") {
      error = "the running instance did not answer";
      break;
    }
    ++taken;
  }
  if (taken > 0 && taken < lines.size())
    log::f("[single-instance] the running instance took {} of {} parts of the arguments: {}", taken, lines.size(),
           error);
  return taken > 0;
}

}  // namespace

std::vector<std::string> encode_instance_messages(const InstanceMessage& m) {
  auto quoted = [](const std::string& text) {
    // Sizes below count this escaped text, since the limit applies to what is sent. Bytes that are
    // not UTF-8 are replaced, because JSON text has to be valid UTF-8.
    std::string q;
    json::write_string(q, text::lossy_utf8(text));
    return q;
  };
  // {"args":[<program>,...],"cwd":<cwd>}
  std::string program = m.args.empty() ? std::string() : quoted(m.args.front());
  std::string cwd = quoted(m.cwd);
  // The 32 bytes cover the 18 of fixed JSON text around the two values. The folder is given up
  // first, and the program only if it is still too long without it.
  if (program.size() + cwd.size() + 32 > kMaxMessage) cwd = "\"\"";
  if (program.size() + cwd.size() + 32 > kMaxMessage) program.clear();
  auto open_line = [&] { return "{\"args\":[" + program; };
  auto close_line = [&](std::string& line) { line += "],\"cwd\":" + cwd + "}"; };
  const std::size_t closing = cwd.size() + 9;  // ],"cwd":...}

  std::vector<std::string> lines;
  std::string line = open_line();
  std::size_t in_line = 0;
  std::size_t left_out = 0;
  const std::size_t opening = open_line().size();
  for (std::size_t i = 1; i < m.args.size(); ++i) {
    auto arg = quoted(m.args[i]);
    std::size_t comma = program.empty() ? 0 : 1;  // in a fresh line
    // An argument that does not fit even alone in a fresh line is skipped, and the rest go on.
    // With program and cwd of 4 quoted characters each, opening and closing take 13 bytes apiece,
    // so 262144 - 13 - 1 - 13 leaves 262117 for one argument.
    if (opening + comma + arg.size() + closing > kMaxMessage) {
      ++left_out;
      continue;
    }
    bool first = program.empty() && in_line == 0;
    // The check above ensures that this argument fits a fresh line, so the line closed here
    // already holds at least one.
    if (line.size() + (first ? 0 : 1) + arg.size() + closing > kMaxMessage) {
      close_line(line);
      lines.push_back(std::move(line));
      line = open_line();
      in_line = 0;
      first = program.empty();
    }
    if (!first) line += ',';
    line += arg;
    ++in_line;
  }
  // A start with no further arguments still yields one line, so the running instance hears of it.
  if (in_line > 0 || lines.empty()) {
    close_line(line);
    lines.push_back(std::move(line));
  }
  if (left_out > 0) log::f("[single-instance] {} arguments too long to hand over were left out", left_out);
  return lines;
}

std::optional<InstanceMessage> decode_instance_message(std::string_view line) {
  auto v = json::try_parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  InstanceMessage m;
  auto* args = json::find(v->get_object(), "args");
  if (!args || !args->is_array()) return std::nullopt;
  for (const auto& a : args->get_array()) {
    // One element that is not a string rejects the whole line, so the handler never gets a
    // shortened list. A missing cwd merely stays empty.
    if (!a.is_string()) return std::nullopt;
    m.args.emplace_back(a.get_string());
  }
  if (auto cwd = json::get_string(v->get_object(), "cwd")) m.cwd = *cwd;
  return m;
}

std::filesystem::path default_instance_dir() {
  if (auto x = fs::env_nonempty("XDG_RUNTIME_DIR"); x && std::filesystem::path(*x).is_absolute())
    return std::filesystem::path(*x) / "velqor-studio";
  // Not the shared temporary folder: another user could make the folder
  // there first, and which of two places a start took would be theirs to say.
  if (auto data = fs::studio_data_dir()) return *data / "instance";
  return std::filesystem::temp_directory_path() / ("velqor-studio-" + std::to_string(::getuid()));
}

InstanceStart start_single_instance(const std::filesystem::path& dir, const InstanceMessage& self,
                                    SingleInstance::Handler on_message) {
  InstanceStart out;
  auto folder = open_private_dir(dir, out.error);
  if (!folder) return out;
  const auto lock_path = dir / kLockName;
  // O_CLOEXEC keeps a program started later from inheriting the descriptor and with it the lock.
  // The lock file stays in place on exit: after an unlink, two starts could lock two different
  // files of the same name.
  int lock_fd = ::openat(folder->fd(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    out.error = errno_text(lock_path.string());
    return out;
  }
  const auto socket_path = in_folder(*folder, kSocketName);
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lock_fd);
    if (e != EWOULDBLOCK) {
      errno = e;
      out.error = errno_text(lock_path.string());
      return out;
    }
    // The lock is held only while the first instance lives.
    out.running_elsewhere = true;
    out.forwarded = forward(socket_path, self, out.error);
    return out;
  }
  // We hold the lock: whatever socket is there is stale.
  ::unlinkat(folder->fd(), kSocketName, 0);
  sockaddr_un addr{};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || !fill_addr(socket_path, addr)) {
    out.error = fd < 0 ? errno_text("socket") : "socket path too long";
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    return out;
  }
  // The socket is created with 0777 less 0177, which is 0600. The mask belongs to the whole
  // process, so it is restored right after bind.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    out.error = errno_text("bind " + (dir / kSocketName).string());
    ::close(fd);
    ::close(lock_fd);
    return out;
  }
  // From here the instance closes lock_fd and fd. Its thread starts in the constructor, so
  // on_message may be called before this function returns.
  out.primary = std::make_unique<UnixInstance>(std::move(*folder), lock_fd, fd, std::move(on_message));
  return out;
}

}  // namespace vq::platform
