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

namespace vq::test {

// A JSON member `"<key_bytes k's>":{"a":0,"a":0,...}` with the key given
// `repeats` times: repeated keys under a very long path, as a hostile body
// sends them (one 1 MiB key holding 170,000 repeats fills a 2 MiB body).
inline std::string member_of_repeats(std::size_t key_bytes, std::size_t repeats) {
  std::string out = "\"" + std::string(key_bytes, 'k') + "\":{";
  out += repeat("\"a\":0,", repeats);
  if (repeats > 0) out.pop_back();
  return out + "}";
}

}  // namespace vq::test
