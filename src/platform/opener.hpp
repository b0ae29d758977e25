#pragma once
// Opens URLs and files with the desktop's default handler. On Linux: GIO's
// g_app_info_launch_default_for_uri, never a shell.
#include <filesystem>
#include <memory>
#include <string>

namespace vq::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Each throws vq::Error with the handler's description on failure.
  virtual void open_url(const std::string& url) = 0;
  virtual void open_path(const std::filesystem::path& path) = 0;
};

std::shared_ptr<Opener> make_gio_opener();

}  // namespace vq::platform
