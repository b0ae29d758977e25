#pragma once
// Starting an installed CAD program: the newest detected installation of a
// platform, or the one of a requested version.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vq::plugins {

struct CadLaunchResult {
  std::string platform;
  std::string version;
  json::value to_json() const;
};

// One of the six lower-case platform names, from any letter case with
// blanks around it; throws vq::Error "unknown platform: <lower-cased text>".
std::string normalize_cad_platform_name(std::string_view text);

// Blocking: detects, chooses and starts the program without waiting for it.
// Throws vq::Error with the user-facing text.
CadLaunchResult launch_cad_platform(std::string_view platform, const std::optional<std::string>& version);

}  // namespace vq::plugins
