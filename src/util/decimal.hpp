#pragma once
// Unsigned integers written as decimal text by peers.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vq::decimal {

// Digits only after one optional leading "+", within 64 bits; nothing for
// anything else (blanks, signs, fractions, overflow).
inline std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace vq::decimal
