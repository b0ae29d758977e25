#pragma once
// The desktop application: GTK window "main" with the embedded front end.
#include <string>
#include <vector>

namespace vq::desktop {

// Runs the desktop application until it quits; ends the process itself.
int run(const std::vector<std::string>& args);

}  // namespace vq::desktop
