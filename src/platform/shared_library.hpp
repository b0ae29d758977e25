#pragma once
// A system library opened when it is first needed instead of at process
// start, so a mode that never uses it never maps it (the MCP stdio mode maps
// no GLib, Secret Service or GIO). Only the library's headers are compiled
// in; its functions are looked up by name with their declared types.
#include <string>

namespace vq::platform {

class SharedLibrary {
 public:
  // Opens `soname` (a second open of the same name shares the loaded copy).
  // Throws vq::Error with the loader's description when it cannot.
  explicit SharedLibrary(const char* soname);

  // The function `name` of the library or of its dependencies, typed as F
  // (declared by the library's header: `fn<decltype(g_free)>("g_free")`).
  // Throws vq::Error when the library has no such function.
  template <typename F>
  F* fn(const char* name) const {
    return reinterpret_cast<F*>(symbol(name));
  }

 private:
  void* symbol(const char* name) const;

  std::string soname_;
  void* handle_ = nullptr;  // never closed: GLib-based libraries cannot be unloaded
};

}  // namespace vq::platform
