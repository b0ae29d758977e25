#pragma once
// Peak resident growth of one piece of work, measured in a forked child so
// what the benchmark process already holds does not count.
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include "support/memory_probe.hpp"

namespace vq::bench {

// The growth in bytes; 0 when it could not be measured or `work` returned
// false (its result did not count).
template <typename Work>
std::size_t peak_growth_in_child(Work work) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::size_t growth = 0;
    if (vq::test::reset_peak_rss()) {
      const std::size_t before = vq::test::current_rss_bytes();
      if (work()) growth = vq::test::peak_rss_bytes() - before;
    }
    [[maybe_unused]] auto written = write(fds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(fds[1]);
  std::size_t growth = 0;
  if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = 0;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return growth;
}

}  // namespace vq::bench
