/*
 * Forks a child that opens connections to a local server and keeps them, while the parent watches
 * through counters in shared memory. The child runs an epoll loop: a hangup from the server counts
 * as a cut, and a connection that could not be made is owed and retried. A pipe ties the two
 * together: the parent never writes to it, and closing its end tells the child to exit. The
 * destructor therefore closes the pipe first, then reaps the child, then unmaps the counters.
 */
#include "support/held_connections.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <linux/close_range.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vq::test {

namespace {

// The child: plain system calls only, on its single thread.
class Holder {
 public:
  Holder(const HeldTarget& t, const HeldOptions& o, int stop_fd, HeldConnections::Counters* counters)
      : opts_(o), stop_fd_(stop_fd), c_(counters) {
    // A nonzero port wins; the socket path is looked at when the port is 0.
    if (t.tcp_port != 0) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr_);
      in->sin_family = AF_INET;
      in->sin_port = htons(t.tcp_port);
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr_len_ = sizeof(sockaddr_in);
      family_ = AF_INET;
    } else {
      auto* un = reinterpret_cast<sockaddr_un*>(&addr_);
      un->sun_family = AF_UNIX;
      std::strncpy(un->sun_path, t.unix_path.c_str(), sizeof un->sun_path - 1);
      addr_len_ = sizeof(sockaddr_un);
      family_ = AF_UNIX;
    }
  }

  [[noreturn]] void run() {
    // As many descriptors as the system lets this process have.
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLHUP;
    // The parent's closing of the write end arrives here as a hangup.
    ev.data.fd = stop_fd_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, stop_fd_, &ev);
    for (std::size_t i = 0; i < opts_.count; ++i) open_one();
    std::vector<epoll_event> events(256);
    for (;;) {
      // While connections are owed the wait is short, so they are retried about every 50 ms. An
      // interrupted wait returns -1 and the loop below runs zero times.
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), missing_ > 0 ? 50 : 1000);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_fd_) ::_exit(0);
        // A stalled peer reads nothing: only the server's end is seen.
        ::close(fd);
        c_->cut.fetch_add(1);
        c_->open_now.fetch_sub(1);
        // A reopening that fails adds to missing_ and so joins the retries below.
        if (opts_.reopen) open_one();
      }
      // Connections that could not be opened (a full backlog) are tried again.
      while (missing_ > 0 && open_one(true)) --missing_;
    }
  }

 private:
  // False when the connection could not be made.
  bool open_one(bool retry = false) {
    int fd = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      // A first attempt is added to the debt; a retry is already in it, and run() takes it off on
      // success.
      if (!retry) ++missing_;
      return false;
    }
    // On Linux the send timeout also bounds a blocking connect, so a full backlog costs 200 ms and
    // not an endless wait.
    timeval limit{0, 200 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr_), addr_len_) != 0) {
      ::close(fd);
      if (!retry) ++missing_;
      return false;
    }
    if (!opts_.first_bytes.empty())
      (void)!::send(fd, opts_.first_bytes.data(), opts_.first_bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    epoll_event ev{};
    // Readable data is not asked for, so replies from the server do not wake the loop; hangups and
    // errors are reported by epoll unasked.
    ev.events = EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    c_->opened.fetch_add(1);
    c_->open_now.fetch_add(1);
    return true;
  }

  HeldOptions opts_;
  int stop_fd_;
  HeldConnections::Counters* c_;
  sockaddr_storage addr_{};
  socklen_t addr_len_ = 0;
  int family_ = AF_INET;
  int ep_ = -1;
  long missing_ = 0;
};

}  // namespace

HeldConnections::HeldConnections(HeldTarget target, HeldOptions options) : count_(options.count) {
  // Shared and anonymous, so parent and child see the same counters after the fork; ordinary
  // memory would split into two copies.
  void* shared = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
  counters_ = new (shared) Counters();
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Everything the child needs is made before the fork.
  Holder holder(target, options, stop[0], counters_);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The server's sockets stay the parent's alone: a copy here would keep a
    // connection the server closes alive.
    int keep = stop[0];
    // Only standard streams and the pipe's read end stay open. The pipe's write end must go too,
    // or the child would hold its own pipe open and miss the hangup. With keep at 3 there is
    // nothing below to close.
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
    ::close_range(static_cast<unsigned>(keep + 1), ~0u, 0);
    holder.run();
  }
  ::close(stop[0]);
  stop_fd_ = stop[1];
}

HeldConnections::~HeldConnections() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (pid_ > 0) {
    int status = 0;
    // Gives the child up to 250 waits of 20 ms, about 5 s. Once the loop has reaped it, the next
    // waitpid returns -1 and the kill is skipped.
    for (int i = 0; i < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (counters_) ::munmap(counters_, sizeof(Counters));
}

namespace {
// The condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout.
template <typename P>
bool poll_until(P pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
}  // namespace

bool HeldConnections::wait_opened(std::chrono::milliseconds timeout) {
  return poll_until([&] { return opened() >= static_cast<long>(count_); }, timeout);
}

bool HeldConnections::wait_cut(long n, std::chrono::milliseconds timeout) {
  return poll_until([&] { return cut() >= n; }, timeout);
}

long HeldConnections::opened() const { return counters_->opened.load(); }
long HeldConnections::cut() const { return counters_->cut.load(); }
long HeldConnections::open_now() const { return counters_->open_now.load(); }

}  // namespace vq::test
