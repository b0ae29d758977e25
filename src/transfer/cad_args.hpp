#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cad/platform.hpp"
#include "util/error.hpp"

namespace vq::transfer {

// A command's optional client or transfer id: checked, or the command fails with `error`.
inline std::optional<std::string> checked_identifier(const std::optional<std::string>& v, std::string_view error) {
  auto r = cad::validate_optional_cad_identifier(v, error);
  if (!r) throw Error(r.error().text);
  return *r;
}

}  // namespace vq::transfer
