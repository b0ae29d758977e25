#pragma once
// Start at login. On Linux: an XDG autostart desktop entry that runs the
// executable with `--autostart`.
#include <filesystem>
#include <memory>
#include <string>

namespace vq::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Each throws vq::Error with a text on failure.
  virtual bool is_enabled() = 0;
  virtual void enable() = 0;
  virtual void disable() = 0;
};

// `entry` is the desktop file; `executable` what it starts.
std::shared_ptr<Autostart> make_xdg_autostart(std::filesystem::path entry, std::filesystem::path executable);
// The entry under the user's XDG config folder, starting this process's executable.
std::shared_ptr<Autostart> make_default_autostart();

}  // namespace vq::platform
