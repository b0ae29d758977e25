#pragma once
// Small rules on optional texts that several commands share.
#include <optional>
#include <string>

#include "util/text.hpp"

namespace vq::text {

// The text unchanged (not trimmed) when it holds a scalar that is not
// White_Space; nothing for a blank or absent text.
inline std::optional<std::string> drop_blank_string(std::optional<std::string> value) {
  if (!value || trim(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace vq::text
