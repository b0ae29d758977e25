#pragma once
// Peak resident memory of this process (Linux): reset the high-water mark,
// run the work, read the mark again.
#include <sys/resource.h>

#include <cstddef>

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

}  // namespace vq::test
