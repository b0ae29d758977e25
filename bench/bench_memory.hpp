#pragma once
// Peak resident growth of one piece of work, measured in a forked child so
// what the benchmark process already holds does not count.
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include "support/memory_probe.hpp"

namespace vq::bench {

// The growth in bytes; 0 when it could not be measured or `work` returned
// false (its result did not count). `prepare` runs first in the child,
// unmeasured, and its result is handed to `work` by reference: the work's own
// copy of its input, so no page of it is shared with the parent.
template <typename Prepare, typename Work>
std::size_t peak_growth_in_child(Prepare prepare, Work work) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::size_t growth = 0;
    auto owned = prepare();
    if (vq::test::reset_peak_rss()) {
      const std::size_t before = vq::test::current_rss_bytes();
      if (work(owned)) growth = vq::test::peak_rss_bytes() - before;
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

// The same with nothing prepared.
template <typename Work>
std::size_t peak_growth_in_child(Work work) {
  return peak_growth_in_child([] { return 0; }, [&work](int) { return work(); });
}

}  // namespace vq::bench
