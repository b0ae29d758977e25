#pragma once
// Gzip members for bundle fixtures.
#include <cstddef>
#include <string>
#include <string_view>

namespace vq::test {

std::string gzip(std::string_view data);
// n bytes of 'a', compressed piece by piece so the input never sits in memory
// (for bombs and members right at a size limit).
std::string gzip_of_repeated(std::size_t n);

}  // namespace vq::test
