#pragma once
// Small encoders that write test images of every format and colour type the
// image helpers read (through the codec libraries' own writers), plus a few
// files of formats they must refuse.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace vq::test {

// Samples of any depth as 16-bit numbers (0..255 for depth 8).
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 3;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  std::uint8_t depth = 8;     // 8 or 16
  std::vector<std::uint16_t> samples;

  std::uint16_t& at(std::uint32_t x, std::uint32_t y, unsigned c) {
    return samples[(std::size_t{y} * width + x) * channels + c];
  }
  // A raster filled by f(x, y, channel).
  template <typename F>
  static Raster make(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t depth, F f) {
    Raster r{w, h, channels, depth, std::vector<std::uint16_t>(std::size_t{w} * h * channels)};
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        for (unsigned c = 0; c < channels; ++c) r.at(x, y, c) = static_cast<std::uint16_t>(f(x, y, c));
    return r;
  }
  // Smooth colour ramps, so every size and format has something to average.
  static Raster gradient(std::uint32_t w, std::uint32_t h, std::uint8_t channels = 3, std::uint8_t depth = 8);
};

std::string png_bytes(const Raster& r, bool interlaced = false);
// A w x h gradient PNG as a data URL.
std::string png_data_url(std::uint32_t w, std::uint32_t h);
// A palette PNG: `palette` holds RGB triples, `alpha` the tRNS entries (may
// be shorter than the palette or empty), `indices` one byte per pixel.
std::string palette_png_bytes(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& palette,
                              const std::vector<std::uint8_t>& alpha, const std::vector<std::uint8_t>& indices);
// A PNG whose header declares w × h RGBA and whose one IDAT holds `rows`
// rows of zeros (the rest of the image missing).
std::string png_header_only(std::uint32_t w, std::uint32_t h, std::uint32_t rows);
// A complete PNG of w x h pixels whose every sample (or palette index) is
// zero, of the given bit depth and colour type (0 grey, 2 RGB, 3 palette of
// one black entry, 4 grey + alpha, 6 RGBA), interlaced or not. Every row is
// there, and the zeros deflate about a thousand to one as they are made: a
// picture of any shape costs only its file.
std::string zero_png_bytes(std::uint32_t w, std::uint32_t h, std::uint8_t bit_depth, std::uint8_t colour_type,
                           bool interlaced = false);
// A complete 1-bit grey PNG of w x h black pixels (20000 x 20000 is about
// 48 KB).
std::string blank_png_bytes(std::uint32_t w, std::uint32_t h);
// The same in 16-bit RGBA, every sample zero: 8192 x 8192 decodes to 512 MiB
// from about 520 KB.
std::string blank_rgba16_png_bytes(std::uint32_t w, std::uint32_t h);
// The PNG with a text chunk after its header: another file of one picture.
std::string png_with_text(std::string_view png, std::string_view text);
// An animated PNG of `frames` frames (the first is the default image), each
// a whole 1-bit grey w x h frame sharing one deflate stream of zeros.
std::string apng_bytes(std::uint32_t w, std::uint32_t h, std::uint32_t frames);
// A complete lossless WebP of w x h opaque black pixels (each side 1 to
// 16384) in a few dozen bytes: every prefix code has one symbol, so a pixel
// costs no bits at all.
std::string blank_lossless_webp_bytes(std::uint32_t w, std::uint32_t h);
// Bytes as a data URL of the given media type.
std::string picture_data_url(std::string_view media_type, std::string_view bytes);

// 8-bit grey or RGB, baseline or progressive.
std::string jpeg_bytes(const Raster& r, int quality = 90, bool progressive = false);
// A progressive colour JPEG of w x h at full chroma resolution (4:4:4), or
// with its chroma halved both ways (4:2:0) as most cameras write it, its
// rows made as they are written: no raster of its size is held.
std::string progressive_jpeg_bytes(std::uint32_t w, std::uint32_t h, bool subsampled = false);
// The JPEG with its frame header declaring w x h instead (its data stays
// that of its own size): a header that costs what a photo of that size
// would, in a few kilobytes.
std::string jpeg_declaring(std::string_view jpeg, std::uint16_t w, std::uint16_t h);

// Exif data as TIFF (big-endian): IFD0 with the orientation (1..8), and an
// IFD1 pointing at `thumbnail` (a JPEG kept after it) when one is given.
std::string exif_tiff(std::uint8_t orientation, std::string_view thumbnail = {});
// The picture with `tiff` as its Exif data: a JPEG's APP1 segment after its
// start, a PNG's eXIf chunk after its header, a WebP's EXIF chunk.
std::string with_exif(std::string_view picture, std::string_view tiff);

// A PNG of w x h colour ramps (RGB, or RGBA with alpha), its rows made as
// they are written: no raster of its size is held.
std::string ramp_png_bytes(std::uint32_t w, std::uint32_t h, bool alpha = false);
// The PNG with its image data cut into `chunks` IDAT chunks (empty ones,
// then a byte each): a valid file that costs a decoder little per chunk.
std::string png_in_chunks(std::string_view png, std::size_t chunks);
// A lossless WebP of w x h colour ramps, written quickly.
std::string lossless_webp_bytes(std::uint32_t w, std::uint32_t h);
// A progressive JPEG whose last scan is repeated `repeats` times more before
// its end marker: a decoder without a scan cap works through every copy.
std::string jpeg_repeating_last_scan(const Raster& r, int repeats);

struct GifFrame {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  std::vector<std::uint8_t> indices;  // width × height
  int transparent = -1;               // index, or -1
};
// An (animated when several frames) GIF with one global palette of RGB triples.
std::string gif_bytes(std::uint32_t screen_w, std::uint32_t screen_h, const std::vector<std::uint8_t>& palette,
                      const std::vector<GifFrame>& frames, bool interlaced = false);

// 8-bit RGB or RGBA.
std::string webp_bytes(const Raster& r, bool lossless);
// A lossy WebP of w x h colour ramps, written quickly.
std::string lossy_webp_bytes(std::uint32_t w, std::uint32_t h);
// An animation of 8-bit RGBA frames of one size (lossless).
std::string animated_webp_bytes(const std::vector<Raster>& frames);

// 8-bit RGB as 24-bit, RGBA as 32-bit; bottom-up rows like most files.
std::string bmp_bytes(const Raster& r);

// The width and height of a still the core made: a data URL of a JPEG or
// PNG that decodes, with no animation chunk; nothing for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> still_size(std::string_view data_url);

// A little-endian TIFF of one grey pixel, and an SVG document.
std::string tiff_bytes();
std::string svg_bytes();

}  // namespace vq::test
