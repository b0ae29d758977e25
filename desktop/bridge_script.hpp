#pragma once
#include <string>

namespace vq::desktop {

// The page side of the IPC bridge, injected into the top frame of "main"
// before any page script runs. `token` ties calls to this injection.
std::string bridge_script(const std::string& token);

}  // namespace vq::desktop
