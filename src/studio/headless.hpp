#pragma once
#include <string>
#include <vector>

namespace vq {

// Desktop mode without a window: runs the setup step and serves until
// SIGINT or SIGTERM, then takes the exit path. Returns the exit code.
int run_headless(const std::vector<std::string>& args);

}  // namespace vq
