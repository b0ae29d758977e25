#pragma once
// Gzip members for bundle fixtures that are too large to build in memory.
#include <cstddef>
#include <string>

namespace vq::test {

// n bytes of 'a', compressed piece by piece so the input never sits in memory
// (for bombs and members right at a size limit).
std::string gzip_of_repeated(std::size_t n);

}  // namespace vq::test
