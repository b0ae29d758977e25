// GIO's default handlers, opened at the first use so that the MCP stdio mode
// never loads GLib.
#include <gio/gio.h>

#include "platform/opener.hpp"
#include "platform/shared_library.hpp"
#include "util/error.hpp"

namespace vq::platform {

namespace {

// The GIO, GObject and GLib functions the opener calls, all looked up through the one GIO handle.
struct Gio {
  decltype(g_app_info_launch_default_for_uri)* launch_default_for_uri;
  decltype(g_file_new_for_path)* file_new_for_path;
  decltype(g_file_get_uri)* file_get_uri;
  decltype(g_object_unref)* object_unref;
  decltype(g_free)* free;
  decltype(g_error_free)* error_free;
};

// Throws vq::Error when GIO is missing; a later call tries again.
const Gio& gio() {
  static const Gio api = [] {
    SharedLibrary lib("libgio-2.0.so.0");
    return Gio{lib.fn<decltype(g_app_info_launch_default_for_uri)>("g_app_info_launch_default_for_uri"),
               lib.fn<decltype(g_file_new_for_path)>("g_file_new_for_path"),
               lib.fn<decltype(g_file_get_uri)>("g_file_get_uri"),
               lib.fn<decltype(g_object_unref)>("g_object_unref"),
               lib.fn<decltype(g_free)>("g_free"),
               lib.fn<decltype(g_error_free)>("g_error_free")};
  }();
  return api;
}

// Returns on success, when no error has been set. Otherwise the message is copied before its
// GError is freed, and a fixed text stands in if GIO gave none.
void launch(const Gio& api, const char* uri) {
  GError* err = nullptr;
  if (api.launch_default_for_uri(uri, nullptr, &err)) return;
  std::string text = err && err->message ? err->message : "no handler for the address";
  if (err) api.error_free(err);
  throw Error(text);
}

class GioOpener final : public Opener {
 public:
  void open_url(const std::string& url) override { launch(gio(), url.c_str()); }
  void open_path(const std::filesystem::path& path) override {
    const Gio& api = gio();
    GFile* file = api.file_new_for_path(path.c_str());
    char* uri = api.file_get_uri(file);
    api.object_unref(file);
    // The copy lets the GLib string be freed before launch, which may throw.
    std::string u = uri ? uri : "";
    api.free(uri);
    launch(api, u.c_str());
  }
};

}  // namespace

std::shared_ptr<Opener> make_gio_opener() { return std::make_shared<GioOpener>(); }

}  // namespace vq::platform
