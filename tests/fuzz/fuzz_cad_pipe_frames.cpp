// The local-socket frame reader: the first byte picks the limit (before or
// after authentication), the rest arrives in chunks of varying size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cad/pipe_frames.hpp"
#include "cad/pipe_server.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vq::cad::CadPipeFrameReader;
  if (size < 1) return 0;
  std::uint32_t limit = (data[0] & 1) ? vq::cad::kCadPipeMaxFrame : vq::cad::kCadPipeMaxBeforeAuth;
  std::size_t step = 1 + (data[0] >> 1);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  CadPipeFrameReader reader;
  std::size_t taken = 0;
  while (!rest.empty()) {
    auto chunk = rest.substr(0, step);
    rest.remove_prefix(chunk.size());
    reader.append(chunk);
    for (;;) {
      auto next = reader.next(limit);
      if (std::holds_alternative<CadPipeFrameReader::TooLarge>(next)) return 0;
      auto* text = std::get_if<std::string>(&next);
      if (!text) break;
      if (!vq::text::is_valid_utf8(*text)) std::abort();
      taken += text->size();
    }
  }
  (void)taken;
  return 0;
}
