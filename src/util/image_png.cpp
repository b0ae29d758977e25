// PNG through libpng, kept in its colour type and depth: palettes become RGB,
// tRNS becomes an alpha channel, grey below 8 bits becomes 8-bit grey.
#include <png.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <cstring>
#include <vector>

#include "util/image_codecs.hpp"

namespace vq::image::codec {

namespace {

struct MemoryReader {
  const unsigned char* data;
  std::size_t size;
  reduce::Meter* meter;
  std::size_t pos = 0;
};

// libpng asks for a compressed row at most 8 KB at a time, and for a chunk's
// header and check apart: the meter is told of each, so even a row that
// inflates a thousand to one is looked at within.
void read_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (r->meter->exceeded(n)) png_error(png, "ended by its meter");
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
  std::vector<std::uint16_t> row;  // one decoded row (8-bit samples packed in it)
  std::optional<Scatter> passes;
};

std::uint32_t be32(std::string_view b, std::size_t i) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(b[i + k]);
  return v;
}

// The rows the transforms below give, from the header alone: palettes become
// RGB, tRNS an alpha channel, grey below 8 bits 8-bit grey.
RowFormat rows_of(png_uint_32 width, png_uint_32 height, int bit_depth, int color_type, bool trns) {
  unsigned channels = 4;
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: channels = trns ? 2 : 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_PALETTE:
    case PNG_COLOR_TYPE_RGB: channels = trns ? 4 : 3; break;
    default: break;
  }
  const unsigned depth = color_type == PNG_COLOR_TYPE_PALETTE || bit_depth < 8 ? 8 : static_cast<unsigned>(bit_depth);
  return {{width, height}, channels, depth};
}

// [[gnu::noinline]]: nothing of C++ is made or changed between the setjmp and
// a longjmp here but through `state`, on the heap.
[[gnu::noinline]] bool read_rows(png_structp png, png_infop info, ReadState& state, MemoryReader& reader,
                                 Read& r) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Only the shape judged below decides how large a picture may be.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_malloc_max(png, r.options.limit);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, sizeof kSkippedChunks / 5);
  png_set_read_fn(png, &reader, read_memory);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, &interlace, nullptr, nullptr);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (!within_pixels(r, "PNG", {width, height})) return false;
  const RowFormat rows = rows_of(width, height, bit_depth, color_type, trns);
  // libpng's two row buffers, ours, and its inflate state.
  const std::size_t codec = 3 * rows.row_bytes() + (std::size_t{64} << 10);
  const bool interlaced = interlace == PNG_INTERLACE_ADAM7;
  r.cost.interlaced = interlaced;
  if (interlaced) {
    r.cost.rows = 0;
    for (int pass = 0; pass < 7; ++pass)
      if (PNG_PASS_COLS(width, pass) != 0) r.cost.rows += PNG_PASS_ROWS(height, pass);
  }
  if (interlaced) {
    // The passes are taken as they come (no interlace handling): pixels out of order.
    state.passes.emplace(r, rows);
    if (!state.passes->begin("PNG", {width, height}, codec)) return false;
  } else if (!judge(r, "PNG", {width, height}, rows, codec + r.sink.holds(rows))) {
    return false;
  }

  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (trns) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_read_update_info(png, info);
  if (png_get_channels(png, info) != rows.channels || png_get_bit_depth(png, info) != rows.depth ||
      png_get_rowbytes(png, info) != rows.row_bytes())
    return false;

  state.row.resize((rows.row_bytes() + 1) / 2);
  auto* row = reinterpret_cast<png_bytep>(state.row.data());
  if (!interlaced) {
    r.sink.start(rows);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, row, nullptr);
      r.sink.row(row);
      if (r.meter.exceeded(rows.row_bytes())) return false;
    }
    r.sink.end();
    return true;
  }
  for (int pass = 0; pass < 7; ++pass) {
    const png_uint_32 cols = PNG_PASS_COLS(width, pass), pass_rows = PNG_PASS_ROWS(height, pass);
    if (cols == 0 || pass_rows == 0) continue;  // libpng skips such a pass too
    for (png_uint_32 k = 0; k < pass_rows; ++k) {
      png_read_row(png, row, nullptr);
      const std::uint32_t y = PNG_PASS_START_ROW(pass) + k * PNG_PASS_ROW_OFFSET(pass);
      state.passes->put(y, PNG_PASS_START_COL(pass), PNG_PASS_COL_OFFSET(pass), cols, row);
      if (r.meter.exceeded(rows.row_bytes())) return false;
    }
  }
  state.passes->finish();
  return true;
}

}  // namespace

// IHDR is the first chunk of every PNG, and libpng takes nothing else as one.
std::optional<Size> size_png(std::string_view bytes) {
  if (bytes.size() < 33 || be32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  const std::uint32_t width = be32(bytes, 16), height = be32(bytes, 20);
  if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) return std::nullopt;
  return Size{width, height};
}

// Rows in order; an interlaced picture's passes as they come, to a sink that
// reduces them or into the whole picture. The meter is looked at after every
// row and within rows (read_memory).
bool read_png(std::string_view bytes, Read& r) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  auto state = std::make_unique<ReadState>();
  MemoryReader reader{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &r.meter};
  const bool read = read_rows(png, info, *state, reader, r);
  png_destroy_read_struct(&png, &info, nullptr);
  return read;
}

}  // namespace vq::image::codec

namespace vq::image {

namespace {

// Heap state of one encode, so a longjmp skips no destructor.
struct WriteState {
  std::string out;
  std::string fault;
};

void write_memory(png_structp png, png_bytep data, png_size_t n) {
  static_cast<WriteState*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), n);
}
void flush_memory(png_structp) {}
void on_write_warning(png_structp, png_const_charp) {}

[[noreturn]] void on_write_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<WriteState*>(png_get_error_ptr(png));
  if (state) state->fault = message ? message : "unknown error";
  png_longjmp(png, 1);
}

// Nothing of C++ is made or changed between the setjmp and a longjmp here.
[[gnu::noinline]] bool write_rows(png_structp png, png_infop info, const Image& img) {
  static constexpr int kColorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                        PNG_COLOR_TYPE_RGB_ALPHA};
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, png_get_error_ptr(png), write_memory, flush_memory);
  png_set_compression_level(png, 6);
  png_set_IHDR(png, info, img.width, img.height, 8, kColorTypes[img.channels - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t row_len = std::size_t{img.width} * img.channels;
  for (std::uint32_t y = 0; y < img.height; ++y)
    png_write_row(png, const_cast<png_bytep>(img.samples8.get() + y * row_len));
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<std::string> encode_png(const Image& img, std::string* fault) {
  if (img.depth != 8 || img.channels < 1 || img.channels > 4 || img.width == 0 || img.height == 0 ||
      img.width > PNG_UINT_31_MAX || img.height > PNG_UINT_31_MAX) {
    if (fault) *fault = "PNG로 쓸 수 없는 이미지 형태입니다";
    return std::nullopt;
  }
  auto state = std::make_unique<WriteState>();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state.get(), on_write_error, on_write_warning);
  if (!png) {
    if (fault) *fault = "메모리가 부족합니다";
    return std::nullopt;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || !write_rows(png, info, img)) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (fault) *fault = state->fault.empty() ? "메모리가 부족합니다" : state->fault;
    return std::nullopt;
  }
  png_destroy_write_struct(&png, &info);
  return std::move(state->out);
}

}  // namespace vq::image
