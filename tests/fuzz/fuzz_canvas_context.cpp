// The canvas context of an agent run: read, then checked for a platform.
#include <cstdint>
#include <string_view>

#include "agent/canvas/canvas_context.hpp"
#include "util/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = vq::json::try_parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  try {
    auto context = vq::agent::read_canvas_context(*v);
    if (context) (void)vq::agent::validate_canvas_context(*context, "autocad");
  } catch (const vq::Error&) {
  }
  return 0;
}
