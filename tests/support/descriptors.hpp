#pragma once
// Fills the descriptor table of this process under a lowered limit, so that
// the next accept fails with EMFILE; both are given back when it goes.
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

class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (auto* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      ::closedir(d);
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 32);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(2)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

}  // namespace vq::test
