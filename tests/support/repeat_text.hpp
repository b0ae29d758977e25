#pragma once
// `s` written n times: long names and texts of many scalars for limit tests.
#include <string>
#include <string_view>

namespace vq::test {

inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace vq::test
