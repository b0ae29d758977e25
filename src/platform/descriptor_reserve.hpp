#pragma once
// A few descriptors the process holds back for the listeners that must keep
// accepting when the descriptor table runs full: a CAD port or socket, the
// control API or the instance socket whose accept fails for want of a
// descriptor gives one of these up and accepts again at once, instead of
// leaving its peer waiting in the backlog.
#include <cstddef>
#include <mutex>
#include <vector>

namespace vq::platform {

class DescriptorReserve {
 public:
  // The one reserve of the process.
  static DescriptorReserve& process();

  explicit DescriptorReserve(std::size_t size) : size_(size) {}
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Takes descriptors back up to the reserve's size, as far as the system
  // gives them (nothing is waited for).
  void refill();
  // Gives one held descriptor back to the system; false when none is left.
  bool release_one();
  std::size_t held() const;

 private:
  const std::size_t size_;
  mutable std::mutex m_;
  std::vector<int> fds_;
};

// The accept errors that mean the process or the system is out of descriptors.
bool is_descriptor_exhaustion(int err);

// Raises the process's soft limit on open descriptors to its hard limit, as
// servers do: the usual soft limit of 1,024 is there for programs that still
// use select(), which this one does not. Returns the soft limit in force.
std::size_t raise_descriptor_limit();

}  // namespace vq::platform
