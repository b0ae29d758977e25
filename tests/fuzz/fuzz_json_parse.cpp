// JSON parsing with the depth limit, and our writer on whatever parses: the
// written text must parse back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = vq::json::try_parse(text);
  if (!v) return 0;
  auto written = vq::json::write(*v);
  auto again = vq::json::try_parse(written);
  if (!again || *again != *v) std::abort();
  (void)vq::json::find_duplicate_keys(text);
  return 0;
}
