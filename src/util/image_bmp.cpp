// BMP through stb_image, built here with its BMP reader only. stb reads past
// the end of a buffer as zeros, so an uncompressed file shorter than its
// header promises is refused before stb sees it.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_FAILURE_STRINGS
#include <stb/stb_image.h>

#include <cstring>
#include <memory>

#include "util/image_codecs.hpp"

namespace vq::image::codec {

namespace {

std::uint32_t u16_at(std::string_view b, std::size_t i) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[i + 1])) << 8;
}
std::uint32_t u32_at(std::string_view b, std::size_t i) { return u16_at(b, i) | u16_at(b, i + 2) << 16; }

struct Header {
  std::uint64_t offset = 0, width = 0, height = 0, bpp = 0, compression = 0;
};

// The file and info headers as every reader takes them (a negative height is
// a top-down bitmap of that many rows).
std::optional<Header> read_header(std::string_view b) {
  if (b.size() < 18) return std::nullopt;
  Header h;
  h.offset = u32_at(b, 10);
  if (u32_at(b, 14) == 12) {
    if (b.size() < 26) return std::nullopt;
    h.width = u16_at(b, 18);
    h.height = u16_at(b, 20);
    h.bpp = u16_at(b, 24);
  } else {
    if (b.size() < 34) return std::nullopt;
    h.width = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(u32_at(b, 18)))));
    h.height = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(u32_at(b, 22)))));
    h.bpp = u16_at(b, 28);
    h.compression = u32_at(b, 30);
  }
  return h;
}

// False when an uncompressed bitmap's pixel rows end past the buffer.
bool holds_its_pixels(std::string_view b) {
  const auto h = read_header(b);
  if (!h) return false;
  // 0 plain, 3 bit fields, 6 alpha bit fields; stb refuses the run-length kinds.
  if (h->compression != 0 && h->compression != 3 && h->compression != 6) return true;
  const std::uint64_t stride = (h->width * h->bpp + 31) / 32 * 4;
  return h->offset + stride * h->height <= b.size();
}

}  // namespace

std::optional<Size> size_bmp(std::string_view bytes) {
  const auto h = read_header(bytes);
  if (!h || h->width == 0 || h->height == 0 || h->width > UINT32_MAX || h->height > UINT32_MAX) return std::nullopt;
  return Size{static_cast<std::uint32_t>(h->width), static_cast<std::uint32_t>(h->height)};
}

// stb decodes the whole into a buffer of its own, which is held while its
// rows are handed on.
bool read_bmp(std::string_view bytes, Read& r) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int size = static_cast<int>(bytes.size());
  int width = 0, height = 0, comp = 0;
  if (!stbi_info_from_memory(data, size, &width, &height, &comp) || width <= 0 || height <= 0 || comp < 1 || comp > 4)
    return false;
  const Size declared{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  if (!within_pixels(r, "BMP", declared)) return false;
  const RowFormat rows{declared, static_cast<unsigned>(comp), 8};
  if (!judge(r, "BMP", declared, rows, rows.image_bytes() + r.sink.holds(rows)) || !holds_its_pixels(bytes))
    return false;
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, size, &width, &height, &comp, 0),
                                                    stbi_image_free);
  if (!pixels || Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)} != declared ||
      static_cast<unsigned>(comp) != rows.channels)
    return false;
  r.sink.start(rows);
  const std::size_t row_bytes = rows.row_bytes();
  for (std::uint32_t y = 0; y < declared.height; ++y) r.sink.row(pixels.get() + y * row_bytes);
  r.sink.end();
  return true;
}

}  // namespace vq::image::codec
