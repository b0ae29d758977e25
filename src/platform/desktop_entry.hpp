#pragma once
// Helpers for XDG desktop entries.
#include <string>
#include <string_view>

namespace vq::platform {

// A path for an Exec line: in double quotes with the reserved characters escaped.
std::string desktop_exec_quote(std::string_view path);

}  // namespace vq::platform
