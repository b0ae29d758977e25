#pragma once
// Peak resident memory of this process (Linux): reset the high-water mark,
// run the work, read the mark again.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <optional>

namespace vq::test {

// Under the address sanitizer freed memory is held back (its quarantine) and
// every allocation padded: resident figures say nothing about the code there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentFiguresHold = false;
#else
inline constexpr bool kResidentFiguresHold = true;
#endif
// Whether AddressSpaceRoom can make an allocation fail here (not under the
// address sanitizer, whose allocator maps its own memory and aborts instead).
inline constexpr bool kAddressSpaceLimitHolds = kResidentFiguresHold;

// Resets the peak to the current resident size (/proc/self/clear_refs);
// false when the kernel does not allow it. Memory the allocator keeps free
// is given back to the system first, so that work which takes it again
// shows as growth.
bool reset_peak_rss();
std::size_t peak_rss_bytes();     // VmHWM
std::size_t current_rss_bytes();  // VmRSS
std::size_t address_space_bytes();  // VmSize

// The same of another process of ours (0 when it is gone).
bool reset_peak_rss_of(int pid);
std::size_t peak_rss_bytes_of(int pid);
std::size_t current_rss_bytes_of(int pid);

// Lowers this process's address-space limit to `room` above what it maps now,
// so that work which asks for far more fails with bad_alloc instead of taking
// the machine's memory; given back when it goes. Does nothing under the
// address sanitizer, whose runtime maps memory of its own as it goes.
class AddressSpaceRoom {
 public:
  explicit AddressSpaceRoom(std::size_t room);
  ~AddressSpaceRoom();
  AddressSpaceRoom(const AddressSpaceRoom&) = delete;
  AddressSpaceRoom& operator=(const AddressSpaceRoom&) = delete;

 private:
  rlimit saved_{};
  bool set_ = false;
};

// What a piece of work run in a forked child did: whether the child
// measured it (it ended normally), what the work returned, and its peak
// resident growth, where what this process already holds does not count.
struct ChildPeak {
  bool measured = false;
  bool result = false;
  std::size_t growth = 0;
};

// Runs `work(prepared)` in a forked child after `prepare()` (unmeasured: its
// result is the work's own copy of its input, so no page of it is shared
// with this process). With a `room`, the child's address space is held to
// that much above what it maps at the fork, so work that would take far more
// fails (not measured) instead of taking the machine's memory.
template <typename Prepare, typename Work>
ChildPeak prepared_peak_in_child(Prepare prepare, Work work, std::size_t room = 0) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ChildPeak peak;
    try {
      auto owned = prepare();
      std::optional<AddressSpaceRoom> held;
      if (room) held.emplace(room);
      if (reset_peak_rss()) {
        const std::size_t before = current_rss_bytes();
        peak.result = work(owned);
        peak.growth = peak_rss_bytes() - before;
        peak.measured = true;
      }
    } catch (...) {
      peak = {};
    }
    [[maybe_unused]] auto written = write(fds[1], &peak, sizeof peak);
    _exit(0);
  }
  close(fds[1]);
  ChildPeak peak;
  if (read(fds[0], &peak, sizeof peak) != sizeof peak) peak = {};
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return peak;
}

// The same with nothing prepared.
template <typename Work>
ChildPeak peak_in_child(Work work, std::size_t room = 0) {
  return prepared_peak_in_child([] { return 0; }, [&work](int) { return work(); }, room);
}

}  // namespace vq::test
