#pragma once
#include <time.h>

namespace vq::bench {

// This thread's CPU time: ratios measured with it are not skewed by other
// work on a loaded machine.
inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace vq::bench
