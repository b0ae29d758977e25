#pragma once
// Peak resident memory of this process (Linux): reset the high-water mark,
// run the work, read the mark again.
#include <cstddef>

namespace vq::test {

// Resets the peak to the current resident size (/proc/self/clear_refs);
// false when the kernel does not allow it.
bool reset_peak_rss();
std::size_t peak_rss_bytes();     // VmHWM
std::size_t current_rss_bytes();  // VmRSS

}  // namespace vq::test
