/*
 * Builds pictures in memory for image tests: ordinary ones through the codec libraries, and
 * unusual ones by writing the container bytes by hand. Small helpers append integers and chunks to
 * a string, and the format functions stack them into whole files. Huge pictures are made from runs
 * of zeros deflated in pieces or from single rows, so their size on paper costs little memory.
 * Some functions take a finished picture and rework it, by adding metadata, changing the declared
 * size or splitting its data. Library failures that are checked become exceptions after the
 * library's objects are released where the code does so.
 */
#include "support/image_fixtures.hpp"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
// jpeglib.h takes size_t and FILE as given.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "util/crypto.hpp"
#include "util/image.hpp"

namespace vq::test {

// Computes each sample from its position as a fraction from 0 to 1, scaled to the depth and
// rounded. Three pixels across at 8 bits give 0, 128 and 255 in channel 0. A side of one pixel
// uses 0.5, which avoids dividing by zero.
Raster Raster::gradient(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t depth) {
  const unsigned max = depth == 16 ? 65535 : 255;
  return make(w, h, channels, depth, [&](std::uint32_t x, std::uint32_t y, unsigned c) {
    const double fx = w > 1 ? double(x) / (w - 1) : 0.5, fy = h > 1 ? double(y) / (h - 1) : 0.5;
    double v = 0;
    switch (c) {
      case 0: v = fx; break;
      case 1: v = channels <= 2 ? 1.0 - fx * 0.5 : fy; break;  // alpha of grey + alpha
      case 2: v = (fx + fy) / 2; break;
      default: v = 1.0 - fy * 0.5; break;                      // alpha of RGBA
    }
    return static_cast<unsigned>(v * max + 0.5);
  });
}

namespace {

// libpng's write callback: the I/O pointer is the output string handed to png_set_write_fn.
void append_to(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Given on purpose: with a null flush function libpng may use its own, which takes the I/O pointer
// for a FILE.
void flush_nothing(png_structp) {}

// Writes with libpng; `rows` are the encoded rows (16-bit samples big-endian).
std::string write_png(std::uint32_t w, std::uint32_t h, int bit_depth, int color_type, bool interlaced,
                      std::vector<std::vector<png_byte>>& rows, const std::vector<std::uint8_t>* palette = nullptr,
                      const std::vector<std::uint8_t>* alpha = nullptr) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  // Whole triples only: seven palette bytes give two colours and the last byte is left out.
  std::vector<png_color> colors;
  if (palette)
    for (std::size_t i = 0; i + 2 < palette->size(); i += 3)
      colors.push_back({(*palette)[i], (*palette)[i + 1], (*palette)[i + 2]});
  // libpng reports errors by jumping back here. The vectors above are complete by then, so the
  // throw unwinds them as usual.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png write failed");
  }
  png_set_write_fn(png, &out, append_to, flush_nothing);
  png_set_IHDR(png, info, w, h, bit_depth, color_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (palette) png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
  // The alpha list may be shorter than the palette; the entries past its end count as opaque.
  if (alpha && !alpha->empty())
    png_set_tRNS(png, info, const_cast<png_bytep>(alpha->data()), static_cast<int>(alpha->size()), nullptr);
  png_write_info(png, info);
  // Takes full rows even when interlaced: libpng picks out the pixels of each pass itself.
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Most significant byte first, as PNG and big-endian TIFF store numbers: 0x01020304 goes out as 01
// 02 03 04.
void put_u32(std::string& s, std::uint32_t v) {
  for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// The length counts the data alone, while the CRC covers type and data. A chunk without data
// therefore takes 12 bytes.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
}

// The signature and an IHDR; `kind` is its last five bytes (depth, colour
// type, compression, filter, interlace).
std::string png_head(std::uint32_t w, std::uint32_t h, std::string_view kind) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_u32(ihdr, w);
  put_u32(ihdr, h);
  // `kind` holds zero bytes, so callers give its length outright; taken as a C string it would end
  // at the first zero.
  ihdr += kind;
  put_chunk(out, "IHDR", ihdr);
  return out;
}

}  // namespace

std::string png_bytes(const Raster& r, bool interlaced) {
  // Indexed by channel count, 1 to 4; entry 0 is a filler.
  static constexpr int kTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA};
  std::vector<std::vector<png_byte>> rows(r.height);
  const std::size_t row_samples = std::size_t{r.width} * r.channels;
  for (std::uint32_t y = 0; y < r.height; ++y)
    for (std::size_t i = 0; i < row_samples; ++i) {
      const std::uint16_t v = r.samples[y * row_samples + i];
      // High byte first: the sample 0x1234 becomes 12 34. At 8 bits only the low byte is written.
      if (r.depth == 16) rows[y].push_back(static_cast<png_byte>(v >> 8));
      rows[y].push_back(static_cast<png_byte>(v & 0xFF));
    }
  return write_png(r.width, r.height, r.depth, kTypes[r.channels], interlaced, rows);
}

std::string png_data_url(std::uint32_t w, std::uint32_t h) {
  return "data:image/png;base64," + base64::encode(png_bytes(Raster::gradient(w, h)));
}

std::string palette_png_bytes(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& palette,
                              const std::vector<std::uint8_t>& alpha, const std::vector<std::uint8_t>& indices) {
  std::vector<std::vector<png_byte>> rows(h);
  // Row y takes the indices from y * w up to (y + 1) * w, so `indices` needs w * h entries. With w
  // = 4, row 2 is entries 8 to 11.
  for (std::uint32_t y = 0; y < h; ++y) rows[y].assign(indices.begin() + y * w, indices.begin() + (y + 1) * w);
  return write_png(w, h, 8, PNG_COLOR_TYPE_PALETTE, false, rows, &palette, &alpha);
}

// Declares w by h but packs data for `rows` rows only, so the header can promise far more than the
// file holds.
std::string png_header_only(std::uint32_t w, std::uint32_t h, std::uint32_t rows) {
  std::string out = png_head(w, h, std::string_view("\x08\x06\x00\x00\x00", 5));  // 8-bit RGBA
  // Each row is a filter byte and four bytes a pixel: w = 2 and three rows make 27 zero bytes.
  std::string raw(std::size_t{rows} * (std::size_t{w} * 4 + 1), '\0');
  // The bound is the worst case; compress() then puts the real length in `size`, and the string is
  // cut to it.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  packed.resize(size);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return out;
}

namespace {

// `n` zero bytes through one deflate stream, a piece at a time: the raw image
// never exists whole.
std::string deflated_zeros(std::uint64_t n) {
  static const std::string piece(std::size_t{1} << 20, '\0');
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::string packed;
  char buf[65536];
  for (;;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece.size()));
    n -= take;
    // Set on the final piece, also when n is 0 from the start: the stream is then finished at once
    // and is still a valid, empty one.
    const bool last = n == 0;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(take);
    // A full output buffer may mean that more is waiting, so deflate runs again until it leaves
    // room. Stopping earlier would lose the rest when next_in is reset.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      packed.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (last) break;
  }
  deflateEnd(&z);
  return packed;
}

std::string grey1_header(std::uint32_t w, std::uint32_t h) {
  return png_head(w, h, std::string_view("\x01\x00\x00\x00\x00", 5));  // 1-bit grey
}

}  // namespace

// Puts a tEXt chunk straight after the IHDR. The input must begin with the signature (8 bytes) and
// an IHDR chunk: length 4, type 4, data 13, CRC 4.
std::string png_with_text(std::string_view png, std::string_view text) {
  std::string out(png.substr(0, 33));  // signature and IHDR
  // A zero byte parts the keyword from the text; the explicit length of 2 keeps it in the string.
  put_chunk(out, "tEXt", std::string("n\0", 2) + std::string(text));
  out += png.substr(33);
  return out;
}

// Works out how many raw bytes a picture of this shape unpacks to, then packs that many zeros. A
// zero filter byte means no filter, so the rows are valid as they are.
std::string zero_png_bytes(std::uint32_t w, std::uint32_t h, std::uint8_t bit_depth, std::uint8_t colour_type,
                           bool interlaced) {
  // Samples per pixel by PNG colour type. Types 1 and 5 do not exist and hold 0; the type must be
  // at most 6.
  static constexpr unsigned kSamples[] = {1, 0, 3, 1, 2, 0, 4};
  const std::uint64_t bits = std::uint64_t{bit_depth} * kSamples[colour_type];
  // Each row is its filter byte and its packed samples, all zero.
  auto raw = [&](std::uint64_t cols, std::uint64_t rows) { return cols && rows ? rows * (1 + (cols * bits + 7) / 8) : 0; };
  // Example for `raw`: 10 columns at 1 bit need 2 bytes and the filter byte, so 3 bytes a row.
  std::uint64_t size = 0;
  if (!interlaced) {
    size = raw(w, h);
  } else {
    // Where each of the seven Adam7 passes starts and how far it steps, across and down.
    static constexpr std::uint32_t kStartX[] = {0, 4, 0, 2, 0, 1, 0}, kStartY[] = {0, 0, 4, 0, 2, 0, 1};
    static constexpr std::uint32_t kStepX[] = {8, 8, 4, 4, 2, 2, 1}, kStepY[] = {8, 8, 8, 4, 4, 2, 2};
    auto count = [](std::uint32_t n, std::uint32_t start, std::uint32_t step) {
      // Pixels a pass takes from one side, rounded up. With n = 10, start 4 and step 8, (10 - 4 +
      // 7) / 8 is 1: column 4 alone. A side no longer than the start gives 0.
      return n > start ? (std::uint64_t{n} - start + step - 1) / step : 0;
    };
    // A pass without columns or rows adds nothing, not even filter bytes; small pictures have such
    // passes.
    for (int p = 0; p < 7; ++p) size += raw(count(w, kStartX[p], kStepX[p]), count(h, kStartY[p], kStepY[p]));
  }
  const char kind[] = {static_cast<char>(bit_depth), static_cast<char>(colour_type), 0, 0, interlaced ? '\1' : '\0'};
  std::string out = png_head(w, h, std::string_view(kind, 5));
  // Indexed colour needs a palette; one black entry is enough, as every index is 0.
  if (colour_type == 3) put_chunk(out, "PLTE", std::string(3, '\0'));
  put_chunk(out, "IDAT", deflated_zeros(size));
  put_chunk(out, "IEND", "");
  return out;
}

// At one bit a pixel, eight black pixels share a byte, which keeps the raw data small for large
// sides.
std::string blank_png_bytes(std::uint32_t w, std::uint32_t h) { return zero_png_bytes(w, h, 1, 0); }

// Eight bytes a pixel, the most a PNG can ask for; alpha is zero too, so the picture is fully
// transparent.
std::string blank_rgba16_png_bytes(std::uint32_t w, std::uint32_t h) { return zero_png_bytes(w, h, 16, 6); }

std::string apng_bytes(std::uint32_t w, std::uint32_t h, std::uint32_t frames) {
  std::string out = grey1_header(w, h);
  std::string actl;
  put_u32(actl, frames);
  put_u32(actl, 0);  // played forever
  put_chunk(out, "acTL", actl);
  // One counter runs through fcTL and fdAT chunks together, as APNG requires. Three frames give
  // fcTL 0, then fcTL 1 and fdAT 2, then fcTL 3 and fdAT 4; the IDAT has no number.
  std::uint32_t sequence = 0;
  auto fctl = [&] {
    std::string c;
    put_u32(c, sequence++);
    put_u32(c, w);
    put_u32(c, h);
    put_u32(c, 0);
    put_u32(c, 0);
    c += std::string("\x00\x01\x00\x0a\x00\x00", 6);  // 1/10 s, no dispose, source blend
    put_chunk(out, "fcTL", c);
  };
  // Every frame covers the whole canvas with the same zeros, so the data is packed once and
  // repeated.
  const std::string packed = deflated_zeros(std::uint64_t{h} * (1 + (std::uint64_t{w} + 7) / 8));
  // An fcTL ahead of the IDAT makes the still image the first frame of the animation.
  fctl();
  put_chunk(out, "IDAT", packed);
  for (std::uint32_t i = 1; i < frames; ++i) {
    fctl();
    std::string fdat;
    put_u32(fdat, sequence++);
    fdat += packed;
    put_chunk(out, "fdAT", fdat);
  }
  put_chunk(out, "IEND", "");
  return out;
}

namespace {

// Bits in the order a lossless WebP reader takes them: each value's lowest
// bit first, bytes filled from their lowest bit.
struct LsbBits {
  std::string bytes;
  // Bits written so far; a multiple of 8 means the next bit starts a new byte.
  unsigned used = 0;
  // On an empty buffer put(5, 3) gives the byte 0x05, and put(1, 1) after it sets bit 3, making
  // 0x0D.
  void put(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      if (used % 8 == 0) bytes += '\0';
      if ((value >> i) & 1u) bytes.back() = static_cast<char>(bytes.back() | (1 << (used % 8)));
      ++used;
    }
  }
};

void put_u32_le(std::string& s, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}

}  // namespace

// Writes the bit stream by hand. A code with one symbol takes no bits per pixel, so no pixel data
// follows the codes and the file is 30 bytes long whatever size it declares.
std::string blank_lossless_webp_bytes(std::uint32_t w, std::uint32_t h) {
  LsbBits b;
  b.put(0x2f, 8);   // signature
  // Sides are stored less one in 14 bits, so each must lie in 1 to 16384.
  b.put(w - 1, 14);
  b.put(h - 1, 14);
  b.put(0, 1);      // no alpha in use
  b.put(0, 3);      // version 0
  b.put(0, 1);      // no transform
  b.put(0, 1);      // no colour cache
  b.put(0, 1);      // one prefix-code group for the whole image
  // Green, red, blue, alpha, distance: each a simple code of one symbol.
  const std::uint32_t symbols[] = {0, 0, 0, 255, 0};
  // Alpha's one symbol is 255 and the colours' are 0, so every pixel is opaque black.
  for (std::uint32_t s : symbols) {
    b.put(1, 1);  // simple code
    b.put(0, 1);  // one symbol
    if (s < 2) {
      b.put(0, 1);  // a 1-bit symbol
      b.put(s, 1);
    } else {
      b.put(1, 1);  // an 8-bit symbol
      b.put(s, 8);
    }
  }
  std::string chunk = b.bytes;
  std::string out = "RIFF";
  // RIFF chunks are padded to an even length. The 70 bits above fill 9 bytes: the chunk's own size
  // stays 9, while the outer size counts the padding, 4 + 8 + 10 = 22.
  const std::uint32_t padded = static_cast<std::uint32_t>(chunk.size() + (chunk.size() & 1));
  put_u32_le(out, 4 + 8 + padded);
  out += "WEBPVP8L";
  put_u32_le(out, static_cast<std::uint32_t>(chunk.size()));
  out += chunk;
  if (chunk.size() & 1) out += '\0';
  return out;
}

std::string picture_data_url(std::string_view media_type, std::string_view bytes) {
  return "data:" + std::string(media_type) + ";base64," + base64::encode(bytes);
}

std::string jpeg_bytes(const Raster& r, int quality, bool progressive) {
  // Samples are narrowed to bytes, so the raster should be 8 bits deep, with one channel or three.
  std::vector<unsigned char> px(r.samples.begin(), r.samples.end());
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const bool grey = r.channels == 1;
  int flags = progressive ? TJFLAG_PROGRESSIVE : 0;
  // A pitch of 0 means rows without padding. With `buf` null the library allocates the output,
  // which tjFree must release.
  if (tjCompress2(tj, px.data(), static_cast<int>(r.width), 0, static_cast<int>(r.height), grey ? TJPF_GRAY : TJPF_RGB,
                  &buf, &size, grey ? TJSAMP_GRAY : TJSAMP_420, quality, flags) != 0)
    throw std::runtime_error(std::string("jpeg write failed: ") + tjGetErrorStr2(tj));
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// Uses libjpeg directly, which gives control over the sampling factors, and feeds it one computed
// row at a time.
std::string progressive_jpeg_bytes(std::uint32_t w, std::uint32_t h, bool subsampled) {
  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  // Must follow jpeg_set_defaults, which sets factors of its own. All at 1 keeps colour at full
  // resolution; luma at 2 by 2 halves the colour planes both ways.
  for (int i = 0; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (subsampled) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(std::size_t{w} * 3);
  // jpeg_write_scanlines moves next_scanline on, which is what ends this loop.
  while (c.next_scanline < h) {
    const std::uint32_t y = c.next_scanline;
    for (std::uint32_t x = 0; x < w; ++x) {
      // Multiplied in 64 bits so that wide pictures cannot overflow. The ramp stops short of 255:
      // with w = 256 the last pixel is 254.
      row[x * 3] = static_cast<unsigned char>(std::uint64_t{x} * 255 / w);
      row[x * 3 + 1] = static_cast<unsigned char>(std::uint64_t{y} * 255 / h);
      row[x * 3 + 2] = 128;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  // Read after jpeg_finish_compress, which writes out the rest and sets the final `buf` and
  // `size`. The buffer comes from malloc and is the caller's to free.
  std::string out(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  jpeg_destroy_compress(&c);
  return out;
}

// Overwrites the size in the frame header and leaves the compressed data alone, so the declared
// size and the data can disagree.
std::string jpeg_declaring(std::string_view jpeg, std::uint16_t w, std::uint16_t h) {
  std::string out(jpeg);
  for (std::size_t at = 2; at + 9 < out.size();) {
    const auto marker = static_cast<unsigned char>(out[at + 1]);
    const std::size_t length = static_cast<unsigned char>(out[at + 2]) << 8 | static_cast<unsigned char>(out[at + 3]);
    // The range C0 to CF holds the frame headers, apart from C4 (Huffman tables), C8 (reserved)
    // and CC (arithmetic coding settings).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // After marker (2), length (2) and precision (1) come the height and then the width, each
      // high byte first.
      out[at + 5] = static_cast<char>(h >> 8);
      out[at + 6] = static_cast<char>(h & 0xFF);
      out[at + 7] = static_cast<char>(w >> 8);
      out[at + 8] = static_cast<char>(w & 0xFF);
      return out;
    }
    // The length counts its own two bytes but not the marker's, hence the 2.
    at += 2 + length;
  }
  throw std::runtime_error("no frame header");
}

namespace {

void put_u16(std::string& s, std::uint32_t v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}

// One IFD entry of a SHORT or LONG value.
void put_entry(std::string& s, std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
  put_u16(s, tag);
  put_u16(s, type);
  put_u32(s, 1);
  // A SHORT sits at the front of the four-byte value field with zeros after it: orientation 6 is
  // 00 06 00 00.
  if (type == 3) {
    put_u16(s, value);
    put_u16(s, 0);
  } else {
    put_u32(s, value);
  }
}

}  // namespace

// Builds a big-endian TIFF block ("MM"). Its offsets count from the first byte of that mark, so
// they hold wherever the block is embedded.
std::string exif_tiff(std::uint8_t orientation, std::string_view thumbnail) {
  std::string t = "MM";
  put_u16(t, 42);
  put_u32(t, 8);
  // IFD0: the orientation, then the offset of IFD1 (or none).
  put_u16(t, 1);
  put_entry(t, 0x0112, 3, orientation);
  // Header 8, entry count 2, one entry of 12 and the next-IFD offset 4: the second IFD starts at
  // 26.
  const std::uint32_t ifd1 = 8 + 2 + 12 + 4;
  put_u32(t, thumbnail.empty() ? 0 : ifd1);
  if (!thumbnail.empty()) {
    // 26 + 2 + 24 + 4 = 56, the byte right after the second IFD, where the thumbnail is appended.
    const std::uint32_t data = ifd1 + 2 + 2 * 12 + 4;
    put_u16(t, 2);
    // Tags 0x0201 and 0x0202 give the thumbnail's offset and its length in bytes.
    put_entry(t, 0x0201, 4, data);
    put_entry(t, 0x0202, 4, static_cast<std::uint32_t>(thumbnail.size()));
    put_u32(t, 0);
    t += thumbnail;
  }
  return t;
}

// Picks the container's own place for Exif by the sniffed format: an APP1 segment, an eXIf chunk
// or an EXIF chunk. Formats other than these three throw.
std::string with_exif(std::string_view picture, std::string_view tiff) {
  const auto format = image::sniff_format(picture);
  if (format == image::Format::jpeg) {
    std::string body = std::string("Exif\0\0", 6) + std::string(tiff);
    std::string out(picture.substr(0, 2));
    out += "\xFF\xE1";
    // The length counts its own two bytes as well. The field is 16 bits wide, so the body may be
    // at most 65533 bytes.
    put_u16(out, static_cast<std::uint32_t>(body.size() + 2));
    return out + body + std::string(picture.substr(2));
  }
  if (format == image::Format::png) {
    // The signature and the IHDR chunk (8 + 25 bytes), then eXIf.
    std::string out(picture.substr(0, 33));
    put_chunk(out, "eXIf", std::string(tiff));
    return out + std::string(picture.substr(33));
  }
  if (format == image::Format::webp) {
    WebPData whole{reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()};
    WebPMux* mux = WebPMuxCreate(&whole, 1);
    WebPData chunk{reinterpret_cast<const std::uint8_t*>(tiff.data()), tiff.size()};
    WebPData assembled;
    // Emptied first, so that WebPDataClear has nothing to free when an earlier step fails.
    WebPDataInit(&assembled);
    const bool ok = mux && WebPMuxSetChunk(mux, "EXIF", &chunk, 1) == WEBP_MUX_OK &&
                    WebPMuxAssemble(mux, &assembled) == WEBP_MUX_OK;
    if (mux) WebPMuxDelete(mux);
    std::string out(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
    WebPDataClear(&assembled);
    if (!ok) throw std::runtime_error("webp mux failed");
    return out;
  }
  throw std::runtime_error("no Exif in this format");
}

// Hands libpng one row at a time from a single buffer, so the raw picture is not held whole.
std::string ramp_png_bytes(std::uint32_t w, std::uint32_t h, bool alpha) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_byte> row(std::size_t{w} * (alpha ? 4 : 3));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png write failed");
  }
  // Set after the jump point: a local live across it may be clobbered.
  const unsigned channels = alpha ? 4 : 3;
  png_set_write_fn(png, &out, append_to, flush_nothing);
  // The lowest real compression level, for speed on large pictures.
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, w, h, 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      png_byte* p = row.data() + std::size_t{x} * channels;
      p[0] = static_cast<png_byte>(std::uint64_t{x} * 255 / w);
      p[1] = static_cast<png_byte>(std::uint64_t{y} * 255 / h);
      // Wraps at 256 along the diagonal: x = 200 and y = 100 give 300 & 255 = 44.
      p[2] = static_cast<png_byte>((x + y) & 0xFF);
      if (alpha) p[3] = 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Spreads the image data over exactly `chunks` IDAT chunks. Decoders join consecutive IDAT chunks,
// so the picture stays the same.
std::string png_in_chunks(std::string_view png, std::size_t chunks) {
  // The chunks before the image data, the data joined, and the rest.
  std::string head, data, tail;
  // Starts past the 8-byte signature; a chunk is at least 12 bytes (length, type, CRC), so a
  // shorter remainder ends the walk.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t length = static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
                               static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]);
    const std::string_view whole = png.substr(at, 12 + length), type = png.substr(at + 4, 4);
    if (type == "IDAT") data += png.substr(at + 8, length);
    else (data.empty() ? head : tail) += whole;
    at += 12 + length;
  }
  // A chunk carries at most one byte here, so there must be at least as many chunks as data bytes.
  if (data.size() > chunks) throw std::runtime_error("more data than chunks");
  std::string out = std::string(png.substr(0, 8)) + head;
  out.reserve(out.size() + chunks * 12 + tail.size());
  // Empty ones first: a decoder reads through all of them to the data.
  const std::size_t empty = chunks - data.size();
  // With 40 data bytes and 100 chunks, the first 60 are empty and chunk 60 carries data byte 0.
  for (std::size_t i = 0; i < chunks; ++i) put_chunk(out, "IDAT", i < empty ? std::string() : data.substr(i - empty, 1));
  return out + tail;
}

namespace {

// RGB rows encoded by libwebp's full encoder with `config`.
std::string webp_of_rgb(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
                        const WebPConfig& config) {
  WebPPicture picture;
  WebPPictureInit(&picture);
  // The lossless encoder works on ARGB pixels, the lossy one on YUV; the flag must be set before
  // the import, which fills the matching planes.
  picture.use_argb = config.lossless;
  picture.width = static_cast<int>(w);
  picture.height = static_cast<int>(h);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool ok = WebPPictureImportRGB(&picture, rgb.data(), static_cast<int>(w * 3)) && WebPEncode(&config, &picture);
  WebPPictureFree(&picture);
  std::string out(reinterpret_cast<const char*>(writer.mem), writer.size);
  // The bytes are copied and the writer cleared before the check, so a failure leaks nothing.
  WebPMemoryWriterClear(&writer);
  if (!ok) throw std::runtime_error("webp write failed");
  return out;
}

}  // namespace

std::string lossless_webp_bytes(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = rgb.data() + (std::size_t{y} * w + x) * 3;
      p[0] = static_cast<std::uint8_t>(std::uint64_t{x} * 255 / w);
      p[1] = static_cast<std::uint8_t>(std::uint64_t{y} * 255 / h);
      p[2] = 128;
    }
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  // Method 0 is the fastest. In lossless mode quality sets the effort and not the loss, so 0 keeps
  // large pictures quick to encode.
  config.method = 0;
  config.quality = 0;
  return webp_of_rgb(rgb, w, h, config);
}

// Encodes a progressive JPEG and appends copies of its last scan before the end marker. The size
// stays small while a decoder has 1 + `repeats` passes over that scan to do.
std::string jpeg_repeating_last_scan(const Raster& r, int repeats) {
  const std::string jpeg = jpeg_bytes(r, 90, true);
  // Walk the markers to the last SOS; its scan runs to the EOI at the end.
  std::size_t last_sos = std::string::npos;
  // Ends at the EOI: its marker is the last two bytes, so no length could follow it.
  for (std::size_t i = 2; i + 3 < jpeg.size();) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) throw std::runtime_error("jpeg marker expected");
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t length = (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    if (marker != 0xDA) {
      i += 2 + length;
      continue;
    }
    last_sos = i;
    // Past the entropy data: the next 0xFF not followed by 0x00 or a restart.
    std::size_t j = i + 2 + length;
    while (j + 1 < jpeg.size()) {
      if (static_cast<unsigned char>(jpeg[j]) == 0xFF) {
        // FF 00 is a data byte FF with its stuffing, and FF D0 to FF D7 are restart markers inside
        // the scan; anything else starts the next segment.
        const auto next = static_cast<unsigned char>(jpeg[j + 1]);
        if (next != 0x00 && (next < 0xD0 || next > 0xD7)) break;
      }
      ++j;
    }
    i = j;
  }
  const std::size_t eoi = jpeg.size() - 2;
  if (last_sos == std::string::npos || jpeg.substr(eoi) != "\xFF\xD9") throw std::runtime_error("no scan found");
  // From the SOS marker through the coded data, so each copy is a complete scan with its own
  // header.
  const std::string scan = jpeg.substr(last_sos, eoi - last_sos);
  std::string out = jpeg.substr(0, eoi);
  for (int k = 0; k < repeats; ++k) out += scan;
  return out + "\xFF\xD9";
}

namespace {

// giflib's write callback; a return value other than n would count as a failed write.
int gif_append(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  return n;
}

}  // namespace

// Encodes frames that share one global palette. Once a call fails, `ok` skips the remaining
// writes, yet the map and the file handle are still released before the throw.
std::string gif_bytes(std::uint32_t screen_w, std::uint32_t screen_h, const std::vector<std::uint8_t>& palette,
                      const std::vector<GifFrame>& frames, bool interlaced) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_append, &error);
  if (!gif) throw std::runtime_error("gif open failed");
  // Colour maps must hold a power of two. Five colours are 15 bytes, so 2 grows to 8, and entries
  // 5 to 7 are filled with black.
  int colors = 2;
  while (colors * 3 < static_cast<int>(palette.size())) colors *= 2;
  ColorMapObject* map = GifMakeMapObject(colors, nullptr);
  for (int i = 0; i < colors; ++i) {
    std::size_t k = static_cast<std::size_t>(i) * 3;
    map->Colors[i] = k + 2 < palette.size() ? GifColorType{palette[k], palette[k + 1], palette[k + 2]}
                                            : GifColorType{0, 0, 0};
  }
  // Selects GIF89a, the version that has the graphics control extension written for each frame.
  EGifSetGifVersion(gif, true);
  bool ok = EGifPutScreenDesc(gif, static_cast<int>(screen_w), static_cast<int>(screen_h), 8, 0, map) == GIF_OK;
  for (const GifFrame& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    // In hundredths of a second, so 0.1 s a frame. Frames stay in place and later ones are drawn
    // over them.
    gcb.DelayTime = 10;
    gcb.TransparentColor = f.transparent;
    GifByteType ext[4];
    const auto n = EGifGCBToExtension(&gcb, ext);
    ok = ok && EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext) == GIF_OK;
    ok = ok && EGifPutImageDesc(gif, static_cast<int>(f.left), static_cast<int>(f.top), static_cast<int>(f.width),
                                static_cast<int>(f.height), interlaced, nullptr) == GIF_OK;
    // Rows go out in the order the file stores them.
    std::vector<std::uint32_t> order;
    if (interlaced) {
      // Four passes: every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
      // Ten rows go out as 0 8 4 2 6 1 3 5 7 9.
      for (std::uint32_t start : {0u, 4u, 2u, 1u})
        for (std::uint32_t y = start; y < f.height; y += (start == 0 || start == 4) ? 8 : start == 2 ? 4 : 2)
          order.push_back(y);
    } else {
      for (std::uint32_t y = 0; y < f.height; ++y) order.push_back(y);
    }
    for (std::uint32_t y : order) {
      // giflib takes a writable row, so it gets a copy. `indices` must hold width * height
      // entries.
      std::vector<GifPixelType> line(f.indices.begin() + y * f.width, f.indices.begin() + (y + 1) * f.width);
      ok = ok && EGifPutLine(gif, line.data(), static_cast<int>(f.width)) == GIF_OK;
    }
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  if (!ok) throw std::runtime_error("gif write failed");
  return out;
}

std::string webp_bytes(const Raster& r, bool lossless) {
  // Narrowed to bytes, so 8-bit samples are expected. Four channels go in as RGBA and all other
  // counts as RGB, which needs three.
  std::vector<std::uint8_t> px(r.samples.begin(), r.samples.end());
  const int w = static_cast<int>(r.width), h = static_cast<int>(r.height), stride = w * r.channels;
  std::uint8_t* out = nullptr;
  std::size_t size = 0;
  if (r.channels == 4)
    size = lossless ? WebPEncodeLosslessRGBA(px.data(), w, h, stride, &out) : WebPEncodeRGBA(px.data(), w, h, stride, 90, &out);
  else
    size = lossless ? WebPEncodeLosslessRGB(px.data(), w, h, stride, &out) : WebPEncodeRGB(px.data(), w, h, stride, 90, &out);
  // The simple encoders report failure as a size of 0.
  if (!size) throw std::runtime_error("webp write failed");
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

std::string lossy_webp_bytes(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = rgb.data() + (std::size_t{y} * w + x) * 3;
      // Colour changes every 16 pixels, so each 16 by 16 block, the unit lossy WebP codes in, is
      // flat: x = 40 gives 2.
      p[0] = static_cast<std::uint8_t>(x / 16);
      p[1] = static_cast<std::uint8_t>(y / 16);
      p[2] = 128;
    }
  WebPConfig config;
  WebPConfigInit(&config);
  config.method = 0;
  config.quality = 50;
  return webp_of_rgb(rgb, w, h, config);
}

std::string animated_webp_bytes(const std::vector<Raster>& frames) {
  // The first frame sets the canvas; at(0) throws on an empty list. Every frame must have this
  // size and four channels, since the import below reads w * 4 bytes a row.
  const int w = static_cast<int>(frames.at(0).width), h = static_cast<int>(frames.at(0).height);
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  int timestamp = 0;
  bool ok = enc != nullptr;
  for (const Raster& f : frames) {
    std::vector<std::uint8_t> px(f.samples.begin(), f.samples.end());
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = w;
    pic.height = h;
    pic.use_argb = 1;
    ok = ok && WebPPictureImportRGBA(&pic, px.data(), w * 4) && WebPAnimEncoderAdd(enc, &pic, timestamp, &config);
    WebPPictureFree(&pic);
    timestamp += 100;
  }
  WebPData data;
  WebPDataInit(&data);
  // The null frame marks the end and so gives the last frame its duration: three frames start at
  // 0, 100 and 200 ms and end at 300.
  ok = ok && WebPAnimEncoderAdd(enc, nullptr, timestamp, nullptr) && WebPAnimEncoderAssemble(enc, &data);
  if (enc) WebPAnimEncoderDelete(enc);
  if (!ok) throw std::runtime_error("animated webp write failed");
  std::string bytes(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  return bytes;
}

namespace {

void put_le(std::string& s, std::uint32_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}

}  // namespace

// Writes 24-bit BMP for three channels and 32-bit with channel masks for four; it reads at least
// three samples a pixel.
std::string bmp_bytes(const Raster& r) {
  const unsigned bpp = r.channels == 4 ? 32 : 24;
  // Rows are padded to a multiple of 4 bytes: 3 pixels at 24 bits are 9 bytes and take 12.
  const std::uint32_t stride = (r.width * bpp / 8 + 3) / 4 * 4;
  const std::uint32_t header = bpp == 32 ? 108 : 40;  // V4 header carries the alpha mask
  // The pixels start after the 14-byte file header and the info header, at 54 or 122.
  const std::uint32_t offset = 14 + header;
  std::string out = "BM";
  put_le(out, offset + stride * r.height, 4);
  put_le(out, 0, 4);
  put_le(out, offset, 4);
  put_le(out, header, 4);
  put_le(out, r.width, 4);
  put_le(out, r.height, 4);
  put_le(out, 1, 2);
  put_le(out, bpp, 2);
  put_le(out, bpp == 32 ? 3 : 0, 4);  // bit fields for 32-bit
  put_le(out, stride * r.height, 4);
  // Pixels per metre, about 72 dpi.
  put_le(out, 2835, 4);
  put_le(out, 2835, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  if (bpp == 32) {
    // Masks for red, green, blue and alpha, matching the B, G, R, A byte order written below.
    put_le(out, 0x00FF0000, 4);
    put_le(out, 0x0000FF00, 4);
    put_le(out, 0x000000FF, 4);
    put_le(out, 0xFF000000, 4);
    put_le(out, 0x73524742, 4);  // "sRGB"
    out.append(48, '\0');        // endpoints and gamma
  }
  for (std::uint32_t row = 0; row < r.height; ++row) {
    // A positive height means the bottom row is stored first.
    const std::uint32_t y = r.height - 1 - row;
    std::string line;
    for (std::uint32_t x = 0; x < r.width; ++x) {
      const std::size_t i = (std::size_t{y} * r.width + x) * r.channels;
      line += static_cast<char>(r.samples[i + 2]);
      line += static_cast<char>(r.samples[i + 1]);
      line += static_cast<char>(r.samples[i]);
      if (bpp == 32) line += static_cast<char>(r.samples[i + 3]);
    }
    line.resize(stride, '\0');
    out += line;
  }
  return out;
}

// A little-endian TIFF ("II") of one 8-bit grey pixel, uncompressed.
std::string tiff_bytes() {
  std::string t("II*\0", 4);
  put_le(t, 8, 4);
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  // Sorted by tag, as TIFF requires. Tag 273 points at the pixel: 8 header bytes + 2 + 8 entries
  // of 12 + 4 = 110. Adding an entry moves it by 12.
  const Entry entries[] = {{256, 3, 1, 1}, {257, 3, 1, 1},   {258, 3, 1, 8},  {259, 3, 1, 1},
                           {262, 3, 1, 1}, {273, 4, 1, 110}, {278, 3, 1, 1}, {279, 4, 1, 1}};
  put_le(t, 8, 2);
  for (const Entry& e : entries) {
    put_le(t, e.tag, 2);
    put_le(t, e.type, 2);
    put_le(t, e.count, 4);
    // Low byte first, so a SHORT written as four bytes still lands at the front of the field.
    put_le(t, e.value, 4);
  }
  put_le(t, 0, 4);
  t += '\x80';
  return t;
}

std::string svg_bytes() {
  return "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
         "<rect width=\"10\" height=\"10\" fill=\"red\"/></svg>\n";
}

// Gives the decoded size of a JPEG or PNG data URL, and nothing for other types, bad base64,
// undecodable pictures or animated PNGs.
std::optional<std::pair<std::uint32_t, std::uint32_t>> still_size(std::string_view data_url) {
  for (std::string_view prefix : {"data:image/jpeg;base64,", "data:image/png;base64,"}) {
    if (!data_url.starts_with(prefix)) continue;
    auto bytes = base64::decode(data_url.substr(prefix.size()));
    // An animated PNG is told by its acTL chunk name, searched for in all the decoded bytes.
    if (!bytes || bytes->find("acTL") != std::string::npos) return std::nullopt;
    auto img = image::decode(*bytes);
    if (!img) return std::nullopt;
    return std::pair{img->width, img->height};
  }
  return std::nullopt;
}

}  // namespace vq::test
