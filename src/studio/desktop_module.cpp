#include "studio/desktop_module.hpp"

#include <dlfcn.h>

#include <string>

#include "util/log.hpp"

namespace vq {

std::filesystem::path desktop_module_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / kDesktopModuleFile;
}

int run_desktop_module(int argc, char** argv) {
  auto fail = [](const std::string& why) {
    log::line(kDesktopStartError + why);
    return 1;
  };
  std::filesystem::path path;
  try {
    path = desktop_module_path();
  } catch (const std::exception& e) {
    return fail(std::string("the executable's own path is unknown: ") + e.what());
  }
  // The module is linked to bind its own references at once, so a core
  // symbol it misses fails here and not in the middle of the start; the
  // GUI libraries it brings keep their lazy binding.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    return fail("the desktop module could not be loaded: " + std::string(e ? e : path.string()));
  }
  auto* entry = reinterpret_cast<const VelqorDesktopModule* (*)()>(::dlsym(handle, kDesktopModuleEntry));
  const VelqorDesktopModule* module = entry ? entry() : nullptr;
  if (!module || !module->run || !module->version)
    return fail("the desktop module " + path.string() + " has no entry point " + kDesktopModuleEntry);
  if (std::string(module->version) != VELQOR_VERSION)
    return fail("the desktop module " + path.string() + " belongs to version " + module->version +
                ", this executable is version " VELQOR_VERSION);
  return module->run(argc, argv);
}

}  // namespace vq
