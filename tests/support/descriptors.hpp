#pragma once
// A lowered descriptor limit, and the table of this process filled under it
// so that the next accept fails with EMFILE; both are given back when it goes.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

// The sanitizers' runtime opens a pipe to probe memory before a type check;
// with no descriptor left it reports sound objects as invalid, so tests that
// exhaust descriptors do not run under it.
#if defined(__SANITIZE_ADDRESS__)
#define VQ_SKIP_IF_DESCRIPTORS_CANNOT_RUN_OUT() \
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own"
#else
#define VQ_SKIP_IF_DESCRIPTORS_CANNOT_RUN_OUT() static_cast<void>(0)
#endif

namespace vq::test {

inline int highest_open_descriptor() {
  int highest = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (auto* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  return highest;
}

// Lowers this process's descriptor limit to `room` above the highest one
// open now, as on a desktop with a small limit; given back when it goes.
class DescriptorRoom {
 public:
  explicit DescriptorRoom(int room) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest_open_descriptor() + room);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~DescriptorRoom() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorRoom(const DescriptorRoom&) = delete;
  DescriptorRoom& operator=(const DescriptorRoom&) = delete;

 private:
  rlimit saved_{};
};

class DescriptorsExhausted {
 public:
  DescriptorsExhausted() : room_(32) {
    for (int fd; (fd = ::dup(2)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : held_) ::close(fd);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  DescriptorRoom room_;
  std::vector<int> held_;
};

}  // namespace vq::test
