// The package ZIP extractor on arbitrary bytes, with small limits: whatever
// the archive says, nothing may be written outside the destination folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "plugins/install/zip_extract.hpp"
#include "util/error.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& sandbox() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("velqor-fuzz-zip-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& box = sandbox();
  const auto dest = box / "stage";
  try {
    vq::plugins::extract_zip_safely(std::string_view(reinterpret_cast<const char*>(data), size), dest,
                                    {"parse: ", "entry: "}, {.max_entries = 64, .max_total_bytes = 1 << 20});
  } catch (const vq::Error&) {
  }
  // The destination is the only thing in the sandbox.
  for (auto& e : fs::directory_iterator(box))
    if (e.path() != dest) std::abort();
  fs::remove_all(dest);
  return 0;
}
