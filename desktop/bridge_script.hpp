#pragma once
#include <string>

namespace vq::desktop {

// The page side of the IPC bridge, injected into the top frame of "main"
// before any page script runs. `token` ties calls to this injection;
// `devtools` tells the page that developer mode is on for this run.
std::string bridge_script(const std::string& token, bool devtools);

// VELQOR_DEVTOOLS=1 switches developer mode on for the whole run.
bool devtools_requested();

}  // namespace vq::desktop
