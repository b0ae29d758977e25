#pragma once
// Optional texts from the user interface where a blank one means "none".
#include <optional>
#include <string>

#include "util/text.hpp"

namespace vq::text {

// The text unchanged (not trimmed) when something other than white space is
// left after trimming; nothing otherwise.
inline std::optional<std::string> drop_blank_string(std::optional<std::string> value) {
  if (!value || trim(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace vq::text
