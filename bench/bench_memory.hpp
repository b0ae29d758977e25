#pragma once
// Peak resident growth of one piece of work, measured in a forked child so
// what the benchmark process already holds does not count.
#include <cstddef>

#include "support/memory_probe.hpp"

namespace vq::bench {

// The growth in bytes; 0 when it could not be measured or `work` returned
// false (its result did not count). `prepare` runs first in the child,
// unmeasured, and its result is handed to `work` by reference: the work's own
// copy of its input, so no page of it is shared with the parent.
template <typename Prepare, typename Work>
std::size_t peak_growth_in_child(Prepare prepare, Work work) {
  const auto peak = vq::test::prepared_peak_in_child(prepare, work);
  return peak.measured && peak.result ? peak.growth : 0;
}

// The same with nothing prepared.
template <typename Work>
std::size_t peak_growth_in_child(Work work) {
  return peak_growth_in_child([] { return 0; }, [&work](int) { return work(); });
}

}  // namespace vq::bench
