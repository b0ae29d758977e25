#pragma once
// Peak memory that one piece of work adds, measured in a forked child so that
// nothing the benchmark allocated earlier counts: the growth of ru_maxrss
// across `work`, in bytes (-1 when the child could not be started).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vq::bench {

template <typename Work>
double rss_growth_in_child(Work&& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    work();
    getrusage(RUSAGE_SELF, &after);
    long grown_kib = after.ru_maxrss - before.ru_maxrss;
    (void)!write(fds[1], &grown_kib, sizeof grown_kib);
    _exit(0);
  }
  close(fds[1]);
  long grown_kib = -1;
  (void)!read(fds[0], &grown_kib, sizeof grown_kib);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return static_cast<double>(grown_kib) * 1024.0;
}

}  // namespace vq::bench
