// PNG through libpng, kept in its colour type and depth: palettes become RGB,
// tRNS becomes an alpha channel, grey below 8 bits becomes 8-bit grey.
#include <png.h>

#include <bit>
#include <cstring>
#include <vector>

#include "util/image_codecs.hpp"

namespace vq::image::codec {

namespace {

struct MemoryReader {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos = 0;
};

void read_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (n > r->size - r->pos) png_error(png, "truncated");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

[[noreturn]] void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

// Text and colour-profile chunks are never used here; skipping them keeps
// their decompression from costing memory.
constexpr png_byte kSkippedChunks[] = {
    'i', 'C', 'C', 'P', '\0', 'i', 'T', 'X', 't', '\0', 's', 'P', 'L', 'T', '\0',
    't', 'E', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0', 'e', 'X', 'I', 'f', '\0',
};

// Everything written between setjmp and a longjmp lives here, on the heap, so
// no automatic object with a destructor is skipped by the jump.
struct ReadState {
  Image image;
  std::vector<png_bytep> rows;
};

}  // namespace

std::optional<Image> decode_png(std::string_view bytes, std::size_t limit) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  auto state = std::make_unique<ReadState>();
  MemoryReader reader{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};

  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  // Only the decoded-size check below decides how large an image may be.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_malloc_max(png, limit);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, sizeof kSkippedChunks / 5);
  png_set_read_fn(png, &reader, read_memory);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  const unsigned channels = png_get_channels(png, info);
  const unsigned depth = png_get_bit_depth(png, info);
  if (channels < 1 || channels > 4 || (depth != 8 && depth != 16) ||
      !fits_limit(width, height, channels, depth, limit) ||
      png_get_rowbytes(png, info) != std::size_t{width} * channels * (depth / 8))
    png_error(png, "unsupported size");

  state->image = Image::allocate(width, height, static_cast<std::uint8_t>(channels), static_cast<std::uint8_t>(depth));
  state->rows.resize(height);
  const std::size_t row_samples = std::size_t{width} * channels;
  for (png_uint_32 y = 0; y < height; ++y)
    state->rows[y] = depth == 8 ? state->image.samples8.get() + y * row_samples
                                : reinterpret_cast<png_bytep>(state->image.samples16.get() + y * row_samples);
  png_read_image(png, state->rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(state->image);
}

}  // namespace vq::image::codec
