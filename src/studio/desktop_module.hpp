#pragma once
// The desktop shell (GTK, WebKitGTK, the tray, toasts) is a module beside the
// executable, opened only in the desktop mode, so the MCP stdio mode maps no
// GUI library. The module carries no core of its own: it resolves the core's
// symbols from the executable, so every global of the core exists once.
#include <filesystem>

extern "C" {

// What the module's one exported function, `velqor_desktop_module`, returns.
struct VelqorDesktopModule {
  const char* version;                // the application version it was built with
  int (*run)(int argc, char** argv);  // the desktop application; ends the process itself
};

}

namespace vq {

inline constexpr const char* kDesktopModuleFile = "velqor_desktop.so";
inline constexpr const char* kDesktopModuleEntry = "velqor_desktop_module";
inline constexpr const char* kDesktopStartError = "error while starting VELQOR Studio: ";

// Beside the running executable, as /proc/self/exe names it.
std::filesystem::path desktop_module_path();

// Opens the module and runs the desktop application. A module that is
// missing, cannot be loaded or belongs to another version gives one line on
// standard error and exit code 1.
int run_desktop_module(int argc, char** argv);

}  // namespace vq
