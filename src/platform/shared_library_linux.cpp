/*
 * Wraps dlopen and dlsym and turns their failures into Error with the loader's own text.
 */
#include <dlfcn.h>

#include "platform/shared_library.hpp"
#include "util/error.hpp"

namespace vq::platform {

namespace {

std::string loader_error(const std::string& fallback) {
  const char* e = ::dlerror();
  return e ? e : fallback;
}

}  // namespace

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
  handle_ = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (!handle_) throw Error(loader_error(soname_ + ": cannot be loaded"));
}

// The pending loader error is cleared first, so the text read after a failed lookup belongs to
// this lookup.
void* SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (!p) throw Error(loader_error(soname_ + ": no symbol " + name));
  return p;
}

}  // namespace vq::platform
