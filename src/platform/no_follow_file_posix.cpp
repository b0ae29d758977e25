/*
 * Reads, writes and copies files through descriptors opened with O_NOFOLLOW. Reading goes through
 * open_regular and read_all, writing through NoFollowWriter and write_all, and a copy joins the
 * two piece by piece. Failures end in fail, which turns an errno value into a thrown Error, while
 * Fd and NoFollowWriter close their descriptors during unwinding.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/no_follow_file.hpp"
#include "util/error.hpp"

namespace vq::platform {

namespace {

[[noreturn]] void fail(int err) { throw Error(std::strerror(err)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A regular file opened for reading; a FIFO or device never blocks the open.
int open_regular(const std::filesystem::path& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail(errno);
  // The check is made on the open descriptor, not on the path, so the file tested is the one that
  // gets read.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the next round offers the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Hands every piece of the file to `sink` until its end.
template <typename Sink>
void read_all(int fd, Sink&& sink) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) return;
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

}  // namespace

NoFollowWriter::NoFollowWriter(const std::filesystem::path& path, unsigned mode) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd_ < 0) fail(errno);
}

NoFollowWriter::~NoFollowWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void NoFollowWriter::write(std::string_view bytes) { write_all(fd_, bytes); }

void NoFollowWriter::close() {
  int fd = fd_;
  // Cleared before closing, so a failed close that throws is not followed by a second close in the
  // destructor.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) fail(errno);
}

void copy_file_no_follow(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st {};
  Fd in(open_regular(from, st));
  NoFollowWriter out(to, st.st_mode & 0777);
  read_all(in.get(), [&](std::string_view piece) { out.write(piece); });
  // Closed explicitly because an error reported at close reaches the caller here, whereas the
  // destructor ignores it.
  out.close();
}

std::string read_file_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  Fd in(open_regular(path, st));
  std::string out;
  // The size is only a hint for the allocation; reading goes on to the real end if the file has
  // grown or shrunk.
  out.reserve(static_cast<std::size_t>(st.st_size));
  read_all(in.get(), [&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace vq::platform
