#include "platform/descriptor_reserve.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace vq::platform {

namespace {
// Enough for the CAD listeners, the control API and the instance socket to
// let a few peers in at once; each accept that used one gives the room back
// as soon as any descriptor of the process closes.
constexpr std::size_t kProcessReserve = 8;
}  // namespace

DescriptorReserve& DescriptorReserve::process() {
  static DescriptorReserve reserve(kProcessReserve);
  return reserve;
}

DescriptorReserve::~DescriptorReserve() {
  for (int fd : fds_) ::close(fd);
}

void DescriptorReserve::refill() {
  std::lock_guard l(m_);
  while (fds_.size() < size_) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    fds_.push_back(fd);
  }
}

bool DescriptorReserve::release_one() {
  std::lock_guard l(m_);
  if (fds_.empty()) return false;
  ::close(fds_.back());
  fds_.pop_back();
  return true;
}

std::size_t DescriptorReserve::held() const {
  std::lock_guard l(m_);
  return fds_.size();
}

bool is_descriptor_exhaustion(int err) { return err == EMFILE || err == ENFILE; }

std::size_t raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return static_cast<std::size_t>(r.rlim_cur);
}

}  // namespace vq::platform
