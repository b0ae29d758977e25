#include <gio/gio.h>

#include "platform/opener.hpp"
#include "util/error.hpp"

namespace vq::platform {

namespace {

void launch(const char* uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &err)) return;
  std::string text = err && err->message ? err->message : "no handler for the address";
  if (err) g_error_free(err);
  throw Error(text);
}

class GioOpener final : public Opener {
 public:
  void open_url(const std::string& url) override { launch(url.c_str()); }
  void open_path(const std::filesystem::path& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string u = uri ? uri : "";
    g_free(uri);
    launch(u.c_str());
  }
};

}  // namespace

std::shared_ptr<Opener> make_gio_opener() { return std::make_shared<GioOpener>(); }

}  // namespace vq::platform
