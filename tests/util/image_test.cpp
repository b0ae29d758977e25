#include "util/image.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <new>

#include "support/image_fixtures.hpp"
#include "support/memory_probe.hpp"
#include "util/image_codecs.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

// Records the largest single allocation made through operator new while
// armed, so a test can tell that a pixel buffer was never asked for.
namespace {
thread_local bool g_probe_armed = false;
thread_local std::size_t g_largest_allocation = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (g_probe_armed && n > g_largest_allocation) g_largest_allocation = n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vq {
namespace {

using image::Image;
using test::GifFrame;
using test::Raster;

constexpr std::size_t kMiB = 1 << 20;

struct AllocationProbe {
  AllocationProbe() {
    g_largest_allocation = 0;
    g_probe_armed = true;
  }
  ~AllocationProbe() { g_probe_armed = false; }
  std::size_t largest() const { return g_largest_allocation; }
};

// A progressive JPEG whose header declares 8192 x 8192 at full chroma
// resolution: its coefficients would take 384 MiB, more than one decode may
// hold, at any size it is fitted to.
const std::string& huge_progressive_jpeg() {
  static const std::string bytes = test::jpeg_declaring(test::progressive_jpeg_bytes(64, 64), 8192, 8192);
  return bytes;
}

// An 8- or 16-bit image from plain numbers.
Image make_image(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t depth,
                 std::vector<unsigned> samples) {
  Image img = Image::allocate(w, h, channels, depth);
  EXPECT_EQ(samples.size(), img.sample_count());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (depth == 16) img.samples16[i] = static_cast<std::uint16_t>(samples[i]);
    else img.samples8[i] = static_cast<std::uint8_t>(samples[i]);
  }
  return img;
}

std::vector<unsigned> samples_of(const Image& img) {
  std::vector<unsigned> out(img.sample_count());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = img.depth == 16 ? img.samples16[i] : img.samples8[i];
  return out;
}

std::vector<unsigned> samples_of(const Raster& r) { return {r.samples.begin(), r.samples.end()}; }

// Width, height and the claims every result must meet: baseline, three
// components, no chroma subsampling.
struct JpegFacts {
  int width = 0, height = 0;
  bool baseline_444_colour = false;
};

JpegFacts jpeg_facts(const std::string& jpeg) {
  JpegFacts f;
  tjhandle tj = tjInitDecompress();
  int subsamp = -1, colorspace = -1;
  if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), &f.width, &f.height, &subsamp, &colorspace) == 0) {
    // SOF0 (baseline) with three components, and no other frame type.
    const auto sof0 = jpeg.find("\xff\xc0");
    const bool three = sof0 != std::string::npos && sof0 + 9 < jpeg.size() && jpeg[sof0 + 9] == 3;
    const bool other = jpeg.find("\xff\xc1") != std::string::npos || jpeg.find("\xff\xc2") != std::string::npos;
    f.baseline_444_colour = three && !other && subsamp == TJSAMP_444 && colorspace == TJCS_YCbCr;
  }
  tjDestroy(tj);
  return f;
}

// Mean of each RGB channel of a decoded JPEG.
std::array<double, 3> mean_rgb(const std::string& jpeg) {
  auto img = image::decode(jpeg);
  std::array<double, 3> sum{};
  if (!img) return sum;
  Image rgb = image::to_rgb8(*img);
  const std::size_t pixels = std::size_t{rgb.width} * rgb.height;
  for (std::size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c) sum[c] += rgb.samples8[i * 3 + c];
  for (double& s : sum) s /= static_cast<double>(pixels);
  return sum;
}

// Two-frame GIF: the first frame a pattern over four colours, the second solid.
std::string animated_gif(std::uint32_t w, std::uint32_t h, bool interlaced = false) {
  GifFrame first{0, 0, w, h, std::vector<std::uint8_t>(std::size_t{w} * h)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) first.indices[std::size_t{y} * w + x] = static_cast<std::uint8_t>((x / 7 + y / 5) % 4);
  GifFrame second{0, 0, w, h, std::vector<std::uint8_t>(std::size_t{w} * h, 4)};
  const std::vector<std::uint8_t> palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 250, 250, 250, 7, 7, 7};
  return test::gif_bytes(w, h, palette, {first, second}, interlaced);
}

std::string animated_webp(std::uint32_t w, std::uint32_t h) {
  Raster first = Raster::gradient(w, h, 4);
  for (std::size_t i = 3; i < first.samples.size(); i += 4) first.samples[i] = 255;
  Raster second = Raster::make(w, h, 4, 8, [](auto, auto, unsigned c) { return c == 3 ? 255 : 9; });
  return test::animated_webp_bytes({first, second});
}

std::string palette_png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> indices(std::size_t{w} * h);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>((i / 3) % 4);
  return test::palette_png_bytes(w, h, {0, 0, 0, 200, 30, 30, 30, 200, 30, 30, 30, 200}, {0, 128}, indices);
}

struct Fixture {
  const char* name;
  std::function<std::string(std::uint32_t, std::uint32_t)> make;
};

const std::vector<Fixture>& every_kind() {
  static const std::vector<Fixture> kinds = {
      {"png grey 8", [](auto w, auto h) { return test::png_bytes(Raster::gradient(w, h, 1, 8)); }},
      {"png grey 16", [](auto w, auto h) { return test::png_bytes(Raster::gradient(w, h, 1, 16)); }},
      {"png grey+alpha 8", [](auto w, auto h) { return test::png_bytes(Raster::gradient(w, h, 2, 8)); }},
      {"png grey+alpha 16", [](auto w, auto h) { return test::png_bytes(Raster::gradient(w, h, 2, 16)); }},
      {"png rgb 8", [](auto w, auto h) { return test::png_bytes(Raster::gradient(w, h, 3, 8)); }},
      {"png rgb 16", [](auto w, auto h) { return test::png_bytes(Raster::gradient(w, h, 3, 16)); }},
      {"png rgba 8", [](auto w, auto h) { return test::png_bytes(Raster::gradient(w, h, 4, 8)); }},
      {"png rgba 16", [](auto w, auto h) { return test::png_bytes(Raster::gradient(w, h, 4, 16)); }},
      {"png interlaced", [](auto w, auto h) { return test::png_bytes(Raster::gradient(w, h, 3, 8), true); }},
      {"png palette + tRNS", palette_png},
      {"jpeg colour", [](auto w, auto h) { return test::jpeg_bytes(Raster::gradient(w, h, 3)); }},
      {"jpeg grey", [](auto w, auto h) { return test::jpeg_bytes(Raster::gradient(w, h, 1)); }},
      {"jpeg progressive", [](auto w, auto h) { return test::jpeg_bytes(Raster::gradient(w, h, 3), 85, true); }},
      {"gif animated", [](auto w, auto h) { return animated_gif(w, h); }},
      {"gif interlaced", [](auto w, auto h) { return animated_gif(w, h, true); }},
      {"webp lossy", [](auto w, auto h) { return test::webp_bytes(Raster::gradient(w, h, 3), false); }},
      {"webp lossless rgba", [](auto w, auto h) { return test::webp_bytes(Raster::gradient(w, h, 4), true); }},
      {"webp animated", animated_webp},
      {"bmp 24", [](auto w, auto h) { return test::bmp_bytes(Raster::gradient(w, h, 3)); }},
      {"bmp 32", [](auto w, auto h) { return test::bmp_bytes(Raster::gradient(w, h, 4)); }},
  };
  return kinds;
}

TEST(ImageFit, FittedSizeTable) {
  struct Row {
    std::uint32_t w, h, side, want_w, want_h;
  };
  const Row rows[] = {
      {1000, 500, 640, 640, 320}, {640, 480, 640, 640, 480}, {5000, 1, 640, 640, 1}, {3, 2000, 640, 1, 640},
      {1280, 3, 640, 640, 2},  // 1.5 rounds away from zero
      {1280, 5, 640, 640, 3},  // 2.5 likewise
      {100, 100, 1600, 100, 100}, {1, 1, 1, 1, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(image::fitted_size(r.w, r.h, r.side), (image::Size{r.want_w, r.want_h})) << r.w << "x" << r.h;
  }
}

// Every format and colour type through the four sizes of the fitting rule.
TEST(ImageFit, EveryKindFitsToTheRuledSize) {
  struct Size {
    std::uint32_t w, h, want_w, want_h;
  };
  const Size sizes[] = {{1000, 500, 640, 320}, {640, 480, 640, 480}, {5000, 1, 640, 1}, {3, 2000, 1, 640}};
  for (const Fixture& kind : every_kind()) {
    for (const Size& s : sizes) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
      const std::string src = kind.make(s.w, s.h);
      auto jpeg = image::encode_jpeg_fitted(src, 640, 80);
      ASSERT_TRUE(jpeg.has_value());
      const JpegFacts f = jpeg_facts(*jpeg);
      EXPECT_EQ(f.width, static_cast<int>(s.want_w));
      EXPECT_EQ(f.height, static_cast<int>(s.want_h));
      EXPECT_TRUE(f.baseline_444_colour);
      if (s.w == s.want_w && s.h == s.want_h) {
        // Kept pixel for pixel: only re-encoded, never resampled.
        auto decoded = image::decode(src);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*jpeg, image::encode_jpeg(*decoded, 80));
      }
    }
  }
}

// Lossless sources decode to exactly their samples, in their own colour type
// and depth; animations give their first frame.
TEST(ImageDecode, KeepsColourTypeDepthAndSamples) {
  struct Row {
    const char* name;
    std::string bytes;
    std::uint8_t channels, depth;
    std::vector<unsigned> want;
  };
  std::vector<Row> rows;
  for (std::uint8_t channels = 1; channels <= 4; ++channels)
    for (std::uint8_t depth : {8, 16}) {
      Raster r = Raster::gradient(13, 7, channels, depth);
      rows.push_back({"png", test::png_bytes(r), channels, depth, samples_of(r)});
    }
  {
    Raster r = Raster::gradient(17, 11, 4, 16);
    rows.push_back({"png interlaced", test::png_bytes(r, true), 4, 16, samples_of(r)});
  }
  {
    // Palette entries 0 and 1 carry tRNS alpha 0 and 128, the rest none.
    const std::uint8_t palette[] = {0, 0, 0, 200, 30, 30, 30, 200, 30, 30, 30, 200};
    const std::uint8_t alpha[] = {0, 128, 255, 255};
    std::vector<unsigned> want;
    for (std::size_t i = 0; i < 6 * 2; ++i) {
      const std::size_t p = (i / 3) % 4;
      want.insert(want.end(), {palette[p * 3], palette[p * 3 + 1], palette[p * 3 + 2], alpha[p]});
    }
    rows.push_back({"png palette + tRNS", palette_png(6, 2), 4, 8, want});
  }
  {
    // Index 1 is transparent; the frame covers only part of the screen.
    GifFrame frame{1, 1, 2, 1, {0, 1}, 1};
    const std::vector<unsigned> want = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                        0, 0, 0, 0, 10, 20, 30, 255, 0, 0, 0, 0};
    rows.push_back({"gif partial frame", test::gif_bytes(3, 2, {10, 20, 30, 40, 50, 60}, {frame}), 4, 8, want});
  }
  for (bool interlaced : {false, true}) {
    const std::string gif = animated_gif(9, 21, interlaced);
    std::vector<unsigned> want;
    const unsigned colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 250, 250}};
    for (std::uint32_t y = 0; y < 21; ++y)
      for (std::uint32_t x = 0; x < 9; ++x) {
        auto& c = colours[(x / 7 + y / 5) % 4];
        want.insert(want.end(), {c[0], c[1], c[2]});
      }
    rows.push_back({interlaced ? "gif interlaced, first frame" : "gif first frame", gif, 3, 8, want});
  }
  {
    Raster r = Raster::gradient(12, 9, 4);
    rows.push_back({"webp lossless", test::webp_bytes(r, true), 4, 8, samples_of(r)});
    Raster first = Raster::gradient(12, 9, 4);
    for (std::size_t i = 3; i < first.samples.size(); i += 4) first.samples[i] = 255;
    rows.push_back({"webp animated, first frame", animated_webp(12, 9), 4, 8, samples_of(first)});
  }
  for (std::uint8_t channels : {3, 4}) {
    Raster r = Raster::gradient(5, 3, channels);  // 5 × 3 bytes: rows are padded
    rows.push_back({"bmp", test::bmp_bytes(r), channels, 8, samples_of(r)});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " channels " + std::to_string(row.channels) + " depth " +
                 std::to_string(row.depth));
    auto img = image::decode(row.bytes);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->channels, row.channels);
    EXPECT_EQ(img->depth, row.depth);
    EXPECT_EQ(samples_of(*img), row.want);
  }
}

// Lossy sources: the right shape and colour within the codec's error.
TEST(ImageDecode, LossyFormatsAndCmyk) {
  const Raster solid = Raster::make(16, 16, 3, 8, [](auto, auto, unsigned c) { return 60 + 60 * c; });
  struct Row {
    const char* name;
    std::string bytes;
    std::uint8_t channels;
    std::array<unsigned, 3> colour;
  };
  std::vector<Row> rows = {
      {"jpeg", test::jpeg_bytes(solid, 100), 3, {60, 120, 180}},
      {"jpeg grey", test::jpeg_bytes(Raster::make(16, 16, 1, 8, [](auto, auto, auto) { return 77; }), 100), 1,
       {77, 77, 77}},
      {"webp lossy", test::webp_bytes(solid, false), 3, {60, 120, 180}},
  };
  {
    // Stray bytes before the end marker: a warning, every pixel still there.
    std::string stray = test::jpeg_bytes(solid, 100);
    stray.insert(stray.size() - 2, std::string(40, '\x12'));
    rows.push_back({"jpeg with stray bytes", stray, 3, {60, 120, 180}});
  }
  {
    // CMYK as Adobe stores it (inverted): R = C·K/255.
    std::vector<unsigned char> cmyk(16 * 16 * 4);
    for (std::size_t i = 0; i < cmyk.size(); i += 4) {
      cmyk[i] = 200;
      cmyk[i + 1] = 100;
      cmyk[i + 2] = 50;
      cmyk[i + 3] = 128;
    }
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, cmyk.data(), 16, 0, 16, TJPF_CMYK, &buf, &size, TJSAMP_444, 100, 0), 0);
    rows.push_back({"jpeg cmyk", std::string(reinterpret_cast<char*>(buf), size), 3, {100, 50, 25}});
    tjFree(buf);
    tjDestroy(tj);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto img = image::decode(row.bytes);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, 16u);
    EXPECT_EQ(img->height, 16u);
    EXPECT_EQ(img->channels, row.channels);
    Image rgb = image::to_rgb8(*img);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb.samples8[8 * 16 * 3 + 8 * 3 + c], row.colour[c], 3) << "channel " << c;
  }
}

TEST(ImageFit, AreaAveragingByHand) {
  struct Row {
    const char* name;
    std::uint32_t w, h;
    std::uint8_t channels, depth;
    std::vector<unsigned> in;
    std::uint32_t out_w, out_h;
    std::vector<unsigned> want;
  };
  const Row rows[] = {
      // [0,1.5) takes 0 and half of 90: 45 / 1.5; [1.5,3) half of 90 and 180: 225 / 1.5.
      {"thirds", 3, 1, 1, 8, {0, 90, 180}, 2, 1, {30, 150}},
      {"fifths", 5, 1, 1, 8, {10, 20, 30, 40, 50}, 2, 1, {18, 42}},
      // Each output pixel covers 1.5 × 1.5 source pixels (area 2.25).
      {"two axes", 3, 3, 1, 8, {0, 0, 90, 0, 0, 90, 90, 90, 180}, 2, 2, {0, 60, 60, 120}},
      {"half rounds up", 2, 1, 1, 8, {0, 1}, 1, 1, {1}},
      {"16-bit kept", 2, 1, 1, 16, {0, 65535}, 1, 1, {32768}},
      // Alpha is its own channel: no premultiplying, so the colour is the
      // plain mean of transparent black and opaque white.
      {"alpha unpremultiplied", 2, 1, 4, 8, {0, 0, 0, 0, 255, 255, 255, 255}, 1, 1, {128, 128, 128, 128}},
      {"grey + alpha 16", 2, 2, 2, 16, {100, 0, 200, 65535, 300, 65535, 400, 65535}, 1, 1, {250, 49151}},
      {"one row kept", 4, 1, 3, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 2, 1, {3, 4, 5, 9, 10, 11}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Image out = image::area_average(make_image(r.w, r.h, r.channels, r.depth, r.in), r.out_w, r.out_h);
    EXPECT_EQ(out.channels, r.channels);
    EXPECT_EQ(out.depth, r.depth);
    EXPECT_EQ(samples_of(out), r.want);
  }
}

// Transparency is dropped, not composited: the colour stored under it shows.
TEST(ImageFit, TransparentAreasShowTheirStoredColour) {
  struct Row {
    const char* name;
    std::string png;
    std::array<double, 3> want;
  };
  auto clear = [](unsigned r, unsigned g, unsigned b) {
    return test::png_bytes(Raster::make(800, 600, 4, 8, [&](auto, auto, unsigned c) {
      return c == 0 ? r : c == 1 ? g : c == 2 ? b : 0;
    }));
  };
  std::vector<std::uint8_t> zeros(800 * 600, 0);
  const Row rows[] = {
      {"black under alpha 0", clear(0, 0, 0), {0, 0, 0}},
      {"red under alpha 0", clear(255, 0, 0), {255, 0, 0}},
      {"palette entry with tRNS 0", test::palette_png_bytes(800, 600, {0, 0, 0}, {0}, zeros), {0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto jpeg = image::encode_jpeg_thumbnail(row.png);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_EQ(jpeg_facts(*jpeg).width, 640);
    auto mean = mean_rgb(*jpeg);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], row.want[c], 3.0);
  }
}

TEST(ImageDecode, RefusesOtherFormatsAndDamagedFiles) {
  struct Row {
    std::string name;
    std::string bytes;
  };
  std::vector<Row> rows = {
      {"tiff", test::tiff_bytes()},
      {"svg", test::svg_bytes()},
      {"empty", ""},
      {"text", "hello, not an image"},
      {"png signature only", "\x89PNG\r\n\x1a\n"},
      {"bmp magic only", "BM"},
  };
  for (const Fixture& kind : every_kind()) {
    const std::string whole = kind.make(120, 90);
    rows.push_back({std::string(kind.name) + " cut in half", whole.substr(0, whole.size() / 2)});
    rows.push_back({std::string(kind.name) + " header only", whole.substr(0, 40)});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(image::decode(row.bytes).has_value());
    EXPECT_FALSE(image::encode_jpeg_fitted(row.bytes, 640, 80).has_value());
    EXPECT_FALSE(image::encode_jpeg_upload_ladder(row.bytes).has_value());
  }
}

// Headers past the pixel bound are refused from the header: no buffer of
// that size is ever requested.
TEST(ImageDecode, RefusesOversizedHeadersBeforeAllocating) {
  std::string jpeg = test::jpeg_bytes(Raster::gradient(8, 8), 90);
  const auto sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = jpeg[sof + 7] = static_cast<char>(0xEA);  // 60000 × 60000
  jpeg[sof + 6] = jpeg[sof + 8] = static_cast<char>(0x60);
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"png 40000 x 40000", test::png_header_only(40000, 40000, 2)},
      {"jpeg 60000 x 60000", jpeg},
      {"gif frame far out on the screen", test::gif_bytes(10, 10, {1, 2, 3, 4, 5, 6}, {{60000, 60000, 8, 8, std::vector<std::uint8_t>(64)}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AllocationProbe probe;
    EXPECT_FALSE(image::decode(row.bytes).has_value());
    EXPECT_LT(probe.largest(), 4 * kMiB);
  }
  // The same PNG shape within the limit decodes: the header alone decided.
  EXPECT_TRUE(image::decode(test::png_header_only(400, 300, 300)).has_value());
  EXPECT_FALSE(image::decode(test::png_header_only(400, 300, 300), 400 * 300 * 4 - 1).has_value());
}

// Only the first frame is read: hundreds of large frames after it cost
// neither memory nor a failure.
TEST(ImageDecode, GifOfManyLargeFramesReadsTheFirstOnly) {
  const std::uint32_t side = 2000;
  const std::vector<std::uint8_t> palette = {200, 10, 10, 10, 10, 200};
  GifFrame first{0, 0, side, side, std::vector<std::uint8_t>(std::size_t{side} * side, 0)};
  GifFrame later{0, 0, side, side, std::vector<std::uint8_t>(std::size_t{side} * side, 1)};
  const std::string one = test::gif_bytes(side, side, palette, {first});
  const std::string two = test::gif_bytes(side, side, palette, {first, later});
  ASSERT_EQ(two.substr(0, one.size() - 1), one.substr(0, one.size() - 1));
  const std::string frame = two.substr(one.size() - 1, two.size() - one.size());
  std::string many = one.substr(0, one.size() - 1);
  for (int i = 0; i < 300; ++i) many += frame;  // 1.2 billion pixels after the first frame
  many += ';';

  ASSERT_TRUE(test::reset_peak_rss());
  const std::size_t before = test::current_rss_bytes();
  auto img = image::decode(many);
  const std::size_t peak = test::peak_rss_bytes();
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, side);
  EXPECT_EQ(img->channels, 3);
  EXPECT_EQ(img->samples8[0], 200);
  EXPECT_EQ(img->samples8[img->sample_count() - 1], 10);
  EXPECT_LT(peak - before, 3 * std::size_t{side} * side * 3) << "peak growth " << (peak - before) / kMiB << " MiB";
}

// The decode fuzz target's seeds are whole images of every kind.
TEST(ImageDecode, FuzzSeedsDecode) {
  const std::filesystem::path dir = std::filesystem::path(VELQOR_SOURCE_DIR) / "tests/fuzz/corpus/image_decode";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_TRUE(image::decode(bytes.str()).has_value()) << entry.path().filename();
    ++seen;
  }
  EXPECT_GE(seen, 10u);
}

TEST(ImageFit, UploadLadderSteps) {
  const std::string src = test::png_bytes(Raster::gradient(2400, 1800));
  auto step = [&](int i) {
    return image::encode_jpeg_fitted(src, image::kUploadLadder[i].max_side, image::kUploadLadder[i].quality).value();
  };
  const std::string first = step(0), second = step(1), fourth = step(3);
  EXPECT_EQ(jpeg_facts(first).width, 1600);
  EXPECT_EQ(jpeg_facts(fourth).width, 1024);
  ASSERT_LT(second.size(), first.size());
  // A first result exactly at the bound is taken.
  EXPECT_EQ(image::encode_jpeg_upload_ladder_within(src, first.size()), first);
  // One byte less: the next step.
  EXPECT_EQ(image::encode_jpeg_upload_ladder_within(src, first.size() - 1), second);
  // Nothing ever fits: the last step whatever its size.
  EXPECT_EQ(image::encode_jpeg_upload_ladder_within(src, 0), fourth);
  // Under the real bound, a picture like this fits at once.
  EXPECT_EQ(image::encode_jpeg_upload_ladder(src), first);
}

TEST(ImageDataUrl, Table) {
  const std::string png = test::png_bytes(Raster::gradient(30, 20));
  const std::string b64 = base64::encode(png);
  const std::string ok = "";
  struct Row {
    std::string name;
    std::string url;
    std::string want;  // "" for success
  };
  std::string unpadded = base64::encode("ab");  // "YWI="
  unpadded.pop_back();
  const std::vector<Row> rows = {
      {"png", "data:image/png;base64," + b64, ok},
      {"jpeg subtype carrying a png", "data:image/jpeg;base64," + b64, ok},
      {"parameters before base64", "data:image/png;name=a.png;base64," + b64, ok},
      {"blanks around the payload", "data:image/png;base64, \r\n\t" + b64 + "\n \u3000", ok},
      {"upper-case scheme", "Data:image/png;base64," + b64, std::string(image::kDataUrlNotImage)},
      {"leading blank", " data:image/png;base64," + b64, std::string(image::kDataUrlNotImage)},
      {"text media type", "data:text/plain;base64," + b64, std::string(image::kDataUrlNotImage)},
      {"no base64 marker", "data:image/png," + b64, std::string(image::kDataUrlNotImage)},
      {"prefix only", "data:image/", std::string(image::kDataUrlNotImage)},
      {"blank inside", "data:image/png;base64," + b64.substr(0, 8) + " " + b64.substr(8),
       std::string(image::kDataUrlBadBase64)},
      {"line break inside", "data:image/png;base64," + b64.substr(0, 8) + "\n" + b64.substr(8),
       std::string(image::kDataUrlBadBase64)},
      {"missing padding", "data:image/png;base64," + unpadded, std::string(image::kDataUrlBadBase64)},
      {"spare bits set", "data:image/png;base64,YWJ=", std::string(image::kDataUrlBadBase64)},
      {"url-safe alphabet", "data:image/png;base64,-_-_", std::string(image::kDataUrlBadBase64)},
      {"empty payload", "data:image/png;base64,", std::string(image::kDataUrlTooLarge)},
      {"blank payload", "data:image/png;base64,  \n", std::string(image::kDataUrlTooLarge)},
      {"tiff", "data:image/tiff;base64," + base64::encode(test::tiff_bytes()), std::string(image::kDataUrlUnsupported)},
      {"svg", "data:image/svg+xml;base64," + base64::encode(test::svg_bytes()),
       std::string(image::kDataUrlUnsupported)},
      // A refusal for the picture's size says so, not that its format is unknown.
      {"past the pixel bound", "data:image/png;base64," + base64::encode(test::png_header_only(20000, 20000, 1)),
       std::string(image::kPictureTooLarge)},
      {"too large to open", "data:image/jpeg;base64," + base64::encode(huge_progressive_jpeg()),
       std::string(image::kPictureShapeRefused)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      std::string jpeg = image::decode_image_data_url(row.url, image::encode_jpeg_thumbnail);
      EXPECT_EQ(row.want, "") << "succeeded";
      EXPECT_EQ(jpeg, image::encode_jpeg_thumbnail(png));
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), row.want);
    }
  }
}

TEST(ImageDataUrl, DecodedSizeBounds) {
  struct Row {
    std::size_t bytes;
    bool accepted;
  };
  const Row rows[] = {{1, true}, {10'000'000, true}, {10'000'001, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    const std::string url = "data:image/png;base64," + base64::encode(std::string(row.bytes, '\x01'));
    std::size_t seen = 0;
    auto encoder = [&](std::string_view bytes, std::string*) -> std::optional<std::string> {
      seen = bytes.size();
      return std::string("jpeg");
    };
    try {
      EXPECT_EQ(image::decode_image_data_url(url, encoder), "jpeg");
      EXPECT_TRUE(row.accepted);
      EXPECT_EQ(seen, row.bytes);
    } catch (const Error& e) {
      EXPECT_FALSE(row.accepted);
      EXPECT_EQ(e.what(), std::string(image::kDataUrlTooLarge));
      EXPECT_EQ(seen, 0u) << "the encoder never ran";
    }
  }
}

// ---- triangle resize, PNG encoding, explained decoding ---------------------

TEST(ImageResize, TriangleFilterInterpolatesAndAverages) {
  // Enlarging a two-pixel row interpolates linearly between the centres.
  Image row = make_image(2, 1, 1, 8, {0, 200});
  Image wide = image::resize_triangle(row, 4, 1);
  EXPECT_EQ(std::vector<unsigned>(wide.samples8.get(), wide.samples8.get() + 4),
            (std::vector<unsigned>{0, 50, 150, 200}));
  // Halving averages pairs with the tent's weights; a flat image stays flat.
  Image flat = image::resize_triangle(make_image(4, 4, 4, 8, std::vector<unsigned>(64, 77)), 2, 3);
  for (std::size_t i = 0; i < flat.sample_count(); ++i) EXPECT_EQ(flat.samples8[i], 77);
  Image stripes = make_image(8, 1, 1, 8, {0, 0, 0, 0, 255, 255, 255, 255});
  Image half = image::resize_triangle(stripes, 2, 1);
  EXPECT_LT(half.samples8[0], 40);
  EXPECT_GT(half.samples8[1], 215);
  // Each side at least 1; a 16-bit image is made 8-bit first.
  Image tiny = image::resize_triangle(make_image(3, 3, 1, 16, std::vector<unsigned>(9, 65535)), 0, 0);
  EXPECT_EQ(tiny.width, 1u);
  EXPECT_EQ(tiny.depth, 8);
  EXPECT_EQ(tiny.samples8[0], 255);
}

TEST(ImagePng, EncodesEachColourTypeLosslessly) {
  for (std::uint8_t channels : {1, 2, 3, 4}) {
    SCOPED_TRACE(int{channels});
    std::vector<unsigned> samples;
    for (unsigned i = 0; i < 5u * 3 * channels; ++i) samples.push_back(i * 7 % 256);
    Image img = make_image(5, 3, channels, 8, samples);
    std::string fault;
    auto png = image::encode_png(img, &fault);
    ASSERT_TRUE(png.has_value()) << fault;
    auto back = image::decode(*png);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->channels, channels);
    EXPECT_EQ(std::vector<unsigned>(back->samples8.get(), back->samples8.get() + back->sample_count()), samples);
  }
  std::string fault;
  EXPECT_FALSE(image::encode_png(make_image(1, 1, 1, 16, {1}), &fault).has_value());
  EXPECT_FALSE(fault.empty());
}

TEST(ImageDecode, ExplainedDecodeSaysWhyAndRefusesHugeHeadersEarly) {
  std::string fault;
  EXPECT_FALSE(image::decode_explained("plain text", &fault).has_value());
  EXPECT_EQ(fault, image::kPictureUnsupported);
  AllocationProbe probe;
  EXPECT_FALSE(image::decode_explained(test::png_header_only(20000, 20000, 1), &fault).has_value());
  EXPECT_LT(probe.largest(), 4 * kMiB);
  EXPECT_NE(fault.find("PNG"), std::string::npos);
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

// The one pixel bound, read from the header alone: every format's size as
// decode would place it, the bound's edge, and forms that cannot be sized.
TEST(PictureBound, HeadersAreSizedAndHeldToTheBound) {
  using image::PictureCheck;
  std::string jpeg = test::jpeg_bytes(Raster::gradient(8, 8), 90);
  const auto sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  std::string big_jpeg = jpeg;
  big_jpeg[sof + 5] = big_jpeg[sof + 7] = static_cast<char>(0xEA);  // 60000 × 60000
  big_jpeg[sof + 6] = big_jpeg[sof + 8] = static_cast<char>(0x60);
  const std::vector<std::uint8_t> palette = {1, 2, 3, 4, 5, 6};
  struct Row {
    const char* name;
    std::string bytes;
    std::optional<image::Size> size;
    PictureCheck want;
  };
  const Row rows[] = {
      {"png", test::png_bytes(Raster::gradient(8, 6)), image::Size{8, 6}, PictureCheck::fits},
      {"png of 20000 x 20000", test::blank_png_bytes(20000, 20000), image::Size{20000, 20000},
       PictureCheck::too_large},
      {"png at the bound", test::blank_png_bytes(8192, 8192), image::Size{8192, 8192}, PictureCheck::fits},
      {"png one column past it", test::blank_png_bytes(8193, 8192), image::Size{8193, 8192},
       PictureCheck::too_large},
      {"png, a header without pixels", test::png_header_only(30000, 3000, 1), image::Size{30000, 3000},
       PictureCheck::too_large},
      {"lossless webp of 16383 x 16383", test::blank_lossless_webp_bytes(16383, 16383), image::Size{16383, 16383},
       PictureCheck::too_large},
      {"lossy webp", test::webp_bytes(Raster::gradient(9, 7), false), image::Size{9, 7}, PictureCheck::fits},
      {"jpeg", jpeg, image::Size{8, 8}, PictureCheck::fits},
      {"jpeg of 60000 x 60000", big_jpeg, image::Size{60000, 60000}, PictureCheck::too_large},
      {"gif", test::gif_bytes(4, 3, palette, {{0, 0, 4, 3, std::vector<std::uint8_t>(12)}}), image::Size{4, 3},
       PictureCheck::fits},
      {"gif frame far out on the screen",
       test::gif_bytes(10, 10, palette, {{60000, 60000, 8, 8, std::vector<std::uint8_t>(64)}}),
       image::Size{60008, 60008}, PictureCheck::too_large},
      {"bmp", test::bmp_bytes(Raster::gradient(5, 4)), image::Size{5, 4}, PictureCheck::fits},
      {"tiff", test::tiff_bytes(), std::nullopt, PictureCheck::unreadable},
      {"svg", test::svg_bytes(), std::nullopt, PictureCheck::unreadable},
      {"png magic alone", std::string("\x89PNG\r\n\x1a\n", 8), std::nullopt, PictureCheck::unreadable},
      {"webp magic alone", std::string("RIFF\x10\0\0\0WEBPVP8L", 16), std::nullopt, PictureCheck::unreadable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(image::read_size(row.bytes), row.size);
    EXPECT_EQ(image::check_picture(row.bytes), row.want);
    if (row.want != PictureCheck::fits) {
      // Nothing the bound refuses is decoded either, however small its pixels
      // and whatever the byte limit allows.
      AllocationProbe probe;
      std::string fault;
      EXPECT_FALSE(image::decode_explained(row.bytes, &fault, SIZE_MAX).has_value());
      EXPECT_LT(probe.largest(), 4 * kMiB);
      if (row.want == PictureCheck::too_large) {
        EXPECT_TRUE(fault.starts_with(image::kPictureTooLarge)) << fault;
      }
    }
  }
  // The pictures of an attack are small files.
  EXPECT_LT(test::blank_png_bytes(20000, 20000).size(), 64u * 1024);
  EXPECT_LT(test::blank_lossless_webp_bytes(16383, 16383).size(), 64u);
}

// The blank lossless WebP is a real picture: small ones decode, all black.
TEST(PictureBound, TheBlankLosslessWebpDecodes) {
  const auto img = image::decode(test::blank_lossless_webp_bytes(3, 2));
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 3u);
  EXPECT_EQ(img->height, 2u);
  for (std::size_t i = 0; i < img->sample_count(); ++i) EXPECT_EQ(img->samples8[i], i % img->channels == 3 ? 255 : 0);
}

TEST(PictureBound, DataUrlsAreReadAsABrowserReadsThem) {
  using image::PictureCheck;
  const std::string small = test::png_bytes(Raster::gradient(4, 4));
  const std::string bomb = test::blank_png_bytes(20000, 20000);
  std::string raw_bomb;  // the bomb percent-encoded, as a data URL without Base64 carries it
  for (unsigned char ch : bomb) raw_bomb += fmt::format("%{:02X}", ch);
  struct Row {
    const char* name;
    std::string url;
    PictureCheck want;
  };
  const Row rows[] = {
      {"png", test::picture_data_url("image/png", small), PictureCheck::fits},
      {"declared as another type", test::picture_data_url("image/jpeg", small), PictureCheck::fits},
      {"with a parameter", "data:image/png;name=a.png;base64," + base64::encode(small), PictureCheck::fits},
      {"blanks around the payload", "data:image/png;base64, " + base64::encode(small) + "\n", PictureCheck::fits},
      {"the 20000 x 20000 png", test::picture_data_url("image/png", bomb), PictureCheck::too_large},
      {"the webp", test::picture_data_url("image/webp", test::blank_lossless_webp_bytes(16383, 16383)),
       PictureCheck::too_large},
      // Before the first "," the type says plain data: the later ";base64," is data too.
      {"a second payload behind plain data", "data:image/png," + raw_bomb + ";base64," + base64::encode(small),
       PictureCheck::unreadable},
      {"no base64 at all", "data:image/png," + raw_bomb, PictureCheck::unreadable},
      {"svg", test::picture_data_url("image/svg+xml", test::svg_bytes()), PictureCheck::unreadable},
      {"not Base64", "data:image/png;base64,@@@@", PictureCheck::unreadable},
      {"not a data URL", "https://example.com/a.png", PictureCheck::unreadable},
      {"a blank before it", " " + test::picture_data_url("image/png", small), PictureCheck::unreadable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(image::check_picture_data_url(row.url), row.want);
  }
}

// A data URL is judged from its header without decoding it all (a list of
// large ones registers in milliseconds): exactly what decoding it whole with
// the strict decoder and reading the header would say.
TEST(PictureBound, ADataUrlIsJudgedAsItsWholeDecodeWouldBe) {
  using image::PictureCheck;
  const std::string big = test::png_with_text(test::png_bytes(Raster::gradient(300, 200)), std::string(200000, 'x'));
  const std::string payload = base64::encode(big);
  // A JPEG whose frame header comes after 100 KB of an application segment.
  std::string late_frame = test::jpeg_bytes(Raster::gradient(64, 48));
  std::string segment = "\xff\xe9";
  segment += static_cast<char>(0xFF);
  segment += static_cast<char>(0xFF);
  segment += std::string(0xFFFD, 'a');
  late_frame.insert(2, segment + segment);
  auto with = [](std::string p) { return "data:image/png;base64," + p; };
  auto replaced = [&](std::size_t at, char c) {
    std::string p = payload;
    p[at] = c;
    return p;
  };
  struct Row {
    const char* name;
    std::string url;
  };
  const Row rows[] = {
      {"a large png", with(payload)},
      {"a bad symbol far in", with(replaced(payload.size() / 2, '*'))},
      {"padding inside", with(replaced(payload.size() / 2, '='))},
      {"a length not a multiple of 4", with(payload.substr(0, payload.size() - 1))},
      {"unused bits set", with(base64::encode("ab").substr(0, 2) + "d=")},
      {"a jpeg frame past the first bytes", test::picture_data_url("image/jpeg", late_frame)},
      {"the 20000 x 20000 png", test::picture_data_url("image/png", test::blank_png_bytes(20000, 20000))},
      {"empty", with("")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto whole = base64::decode(*image::data_url_base64_payload(row.url));
    const auto want = whole ? image::check_picture(*whole) : PictureCheck::unreadable;
    EXPECT_EQ(image::check_picture_data_url(row.url), want);
  }
  EXPECT_EQ(image::check_picture_data_url(rows[5].url), PictureCheck::fits);
}

// What is taken as a picture source, read exactly as it came: nothing trimmed.
TEST(PictureBound, APictureSourceIsTakenByOneRule) {
  const std::string fine = test::png_data_url(4, 4);
  const std::string bomb = test::picture_data_url("image/png", test::blank_png_bytes(20000, 20000));
  const std::string bom = "\xEF\xBB\xBF";
  struct Row {
    const char* name;
    json::value value;
    bool kept;
  };
  const Row rows[] = {
      {"an https link", json::value("https://cdn.example.com/a.png"), true},
      {"a fitting picture", json::value(fine), true},
      {"the 20000 x 20000 png", json::value(bomb), false},
      {"the png behind U+FEFF", json::value(bom + bomb), false},
      {"a fitting picture behind U+FEFF", json::value(bom + fine), false},
      {"a fitting picture behind a blank", json::value(" " + fine), false},
      {"a link behind a blank", json::value(" https://cdn.example.com/a.png"), false},
      {"a link behind U+FEFF", json::value(bom + "https://cdn.example.com/a.png"), false},
      {"upper-case scheme", json::value("HTTPS://cdn.example.com/a.png"), false},
      {"upper-case data", json::value("DATA:image/png;base64," + fine.substr(22)), false},
      {"http", json::value("http://cdn.example.com/a.png"), false},
      {"asset", json::value("asset://localhost/a.png"), false},
      {"a relative path", json::value("/a.png"), false},
      {"an unreadable picture", json::value("data:image/png;base64,AAAA"), false},
      {"empty", json::value(""), false},
      {"a number", json::value(7), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.value.is_string()) {
      EXPECT_EQ(image::is_picture_source(json::view(row.value.get_string())), row.kept);
    }
  }
}

// A still for the page: one frame, fitted into the asked square (never
// enlarged), JPEG when opaque and PNG when any pixel is not.
TEST(PageStill, FitsEncodesByAlphaAndTakesOneFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t side;
    std::string_view mime;
    image::Size size;
  };
  const Case cases[] = {
      {"an opaque png", test::png_bytes(test::Raster::gradient(400, 200)), 100, "image/jpeg", {100, 50}},
      {"a png with alpha", test::png_bytes(test::Raster::gradient(400, 200, 4)), 100, "image/png", {100, 50}},
      {"a small picture is not enlarged", test::png_bytes(test::Raster::gradient(30, 20)), 100, "image/jpeg", {30, 20}},
      {"a jpeg decoded at a reduced scale", test::jpeg_bytes(test::Raster::gradient(3000, 2000)), 112, "image/jpeg",
       {112, 75}},
      {"a progressive jpeg", test::jpeg_bytes(test::Raster::gradient(640, 480), 90, true), 64, "image/jpeg", {64, 48}},
      {"an animated png", test::apng_bytes(640, 320, 300), 64, "image/jpeg", {64, 32}},
      {"an ask past the largest side", test::png_bytes(test::Raster::gradient(3000, 10)), 9000, "image/jpeg",
       {image::kPageStillMaxSide, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto still = image::make_still(c.bytes, c.side);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->mime, c.mime);
    EXPECT_EQ((image::Size{still->width, still->height}), c.size);
    EXPECT_EQ(image::read_size(still->bytes), c.size);
    EXPECT_EQ(still->bytes.find("acTL"), std::string::npos);
  }
  std::string fault;
  EXPECT_FALSE(image::make_still(test::blank_png_bytes(20000, 20000), 64, &fault));
  EXPECT_FALSE(fault.empty());
  EXPECT_FALSE(image::make_still(test::jpeg_repeating_last_scan(test::Raster::gradient(64, 64), 3000), 64));
  EXPECT_FALSE(image::make_still(test::svg_bytes(), 64));
}

// A picture is reduced while it is decoded: the same samples as the whole
// picture decoded and then reduced, for every kind of row the readers give
// (an interlaced PNG's passes and an interlaced GIF's rows out of order, a
// GIF's screen around its frame, a JPEG at its reduced scale), at several
// sizes.
TEST(PageStill, ReducedWhileDecodingAsTheWholeReduced) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const auto rgba16 = test::Raster::gradient(301, 199, 4, 16);
  std::vector<std::uint8_t> pattern(std::size_t{90} * 70);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>((i / 7 + i / 90) % 3);
  const std::vector<std::uint8_t> palette = {250, 0, 0, 0, 250, 0, 0, 0, 250};
  const Case cases[] = {
      {"grey", test::png_bytes(test::Raster::gradient(257, 131, 1))},
      {"grey and alpha", test::png_bytes(test::Raster::gradient(130, 257, 2))},
      {"rgb", test::png_bytes(test::Raster::gradient(300, 200))},
      {"rgba 16-bit", test::png_bytes(rgba16)},
      {"interlaced rgb", test::png_bytes(test::Raster::gradient(300, 200), true)},
      {"interlaced rgba 16-bit", test::png_bytes(rgba16, true)},
      {"interlaced, narrower than a pass", test::png_bytes(test::Raster::gradient(3, 50), true)},
      {"palette", test::palette_png_bytes(5, 3, {0, 0, 0, 255, 0, 0, 0, 255, 0}, {128},
                                          {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2})},
      {"jpeg", test::jpeg_bytes(test::Raster::gradient(1000, 700))},
      {"progressive jpeg", test::jpeg_bytes(test::Raster::gradient(640, 480), 90, true)},
      {"grey jpeg", test::jpeg_bytes(test::Raster::gradient(333, 222, 1))},
      {"gif", animated_gif(210, 140)},
      {"interlaced gif", animated_gif(210, 140, true)},
      {"gif frame inside its screen", test::gif_bytes(130, 100, palette, {{20, 15, 90, 70, pattern, 2}})},
      {"interlaced gif frame inside its screen",
       test::gif_bytes(130, 100, palette, {{20, 15, 90, 70, pattern, 2}}, true)},
      {"webp", test::webp_bytes(test::Raster::gradient(200, 150, 4), true)},
      {"bmp", test::bmp_bytes(test::Raster::gradient(200, 150))},
  };
  for (const auto& c : cases) {
    for (std::uint32_t side : {1u, 7u, 64u, 150u, 4096u}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(side));
      const auto declared = *image::read_size(c.bytes);
      // A JPEG is decoded at the scale the fitted decode takes it at.
      image::DecodeOptions scale;
      scale.fit = image::fitted_size(declared.width, declared.height, side);
      auto whole = image::decode(c.bytes, scale);
      ASSERT_TRUE(whole);
      const auto fit = image::fitted_size(whole->width, whole->height, side);
      const auto want = image::area_average(*whole, fit.width, fit.height);
      std::string fault;
      auto got = image::decode_fitted(c.bytes, side, &fault);
      ASSERT_TRUE(got) << fault;
      ASSERT_EQ((image::Size{got->width, got->height}), fit);
      ASSERT_EQ(got->channels, want.channels);
      ASSERT_EQ(got->depth, want.depth);
      const std::size_t n = want.sample_count();
      if (want.depth == 16)
        EXPECT_TRUE(std::equal(want.samples16.get(), want.samples16.get() + n, got->samples16.get()));
      else
        EXPECT_TRUE(std::equal(want.samples8.get(), want.samples8.get() + n, got->samples8.get()));
      // The fitted JPEG reads a JPEG at full scale: the whole picture's
      // samples reduced, encoded.
      auto full = image::decode(c.bytes);
      ASSERT_TRUE(full);
      const auto full_fit = image::fitted_size(full->width, full->height, side);
      EXPECT_EQ(image::encode_jpeg_fitted(c.bytes, side, 80),
                image::encode_jpeg(image::area_average(*full, full_fit.width, full_fit.height), 80));
    }
  }
}

// One still's decode is bounded: an 8192 x 8192 16-bit picture (512 MiB
// decoded) is never held whole, and a decode past its CPU time or no longer
// asked for ends as a refusal that says so.
TEST(PageStill, ADecodeIsBoundedInMemoryAndTime) {
  const std::string huge = test::blank_rgba16_png_bytes(8192, 8192);
  EXPECT_LT(huge.size(), std::size_t{1} << 20);
  if (test::kResidentFiguresHold && test::reset_peak_rss()) {
    const std::size_t before = test::current_rss_bytes();
    auto still = image::make_still(huge, 112);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->width, 112u);
    EXPECT_LT(test::peak_rss_bytes() - before, std::size_t{32} << 20);
  }

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"png", huge},
      {"interlaced png", test::png_bytes(test::Raster::gradient(2000, 2000), true)},
      {"jpeg", test::jpeg_bytes(test::Raster::gradient(3000, 2000))},
      {"progressive jpeg of many scans", test::jpeg_repeating_last_scan(test::Raster::gradient(2048, 2048), 400)},
      {"gif", test::gif_bytes(64, 64, {0, 0, 0}, {{0, 0, 64, 64, std::vector<std::uint8_t>(64 * 64, 0), -1}})},
  };
  const std::atomic<bool> asked_no_more{true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fault;
    // Past a CPU time the picture cannot be read in.
    EXPECT_FALSE(image::make_still(c.bytes, 112, &fault, image::kMaxDecodedBytes,
                                   {std::chrono::nanoseconds(1), nullptr}));
    EXPECT_EQ(fault, image::kStillOverBudget);
    fault.clear();
    EXPECT_FALSE(image::make_still(c.bytes, 112, &fault, image::kMaxDecodedBytes, {{}, &asked_no_more}));
    EXPECT_EQ(fault, image::kStillStopped);
  }
}

// ---- one decode's memory, whatever the picture's shape -------------------

// Small files whose shapes cost the most to decode: the widest row the pixel
// bound allows, in 16-bit RGBA and as a 1-bit palette; a picture one pixel
// wide; one interlaced at the bound; a progressive JPEG, whose coefficients
// are held whole; a lossless WebP at the bound and a large lossy one, which
// libwebp decodes whole. And shapes just within the bound where they are
// held whole.
struct CostlyShape {
  const char* name;
  std::string bytes;
};

const std::vector<CostlyShape>& costly_shapes() {
  static const std::vector<CostlyShape> shapes = {
      {"67108864 x 1, RGBA 16-bit", test::zero_png_bytes(67'108'864, 1, 16, 6)},
      {"1 x 8388608, RGBA 16-bit", test::zero_png_bytes(1, 8'388'608, 16, 6)},
      {"67108864 x 1, 1-bit palette", test::zero_png_bytes(67'108'864, 1, 1, 3)},
      {"8192 x 8192 interlaced, RGBA 16-bit", test::zero_png_bytes(8192, 8192, 16, 6, true)},
      {"4096 x 3072 progressive JPEG", test::progressive_jpeg_bytes(4096, 3072)},
      {"8000 x 8000 lossless WebP", test::blank_lossless_webp_bytes(8000, 8000)},
      {"6000 x 4000 lossy WebP", test::lossy_webp_bytes(6000, 4000)},
      {"3200 x 3200 progressive JPEG", test::progressive_jpeg_bytes(3200, 3200)},
      {"4000 x 4000 RGBA", test::zero_png_bytes(4000, 4000, 8, 6)},
      {"2800 x 2800 lossless WebP", test::blank_lossless_webp_bytes(2800, 2800)},
  };
  return shapes;
}

// Every way a picture is decoded, each in a forked child whose peak resident
// growth is measured: none holds more than one decode's bound above its
// input, whatever the shape, nor more than its header said it would; each
// either gives its picture or refuses it (P or R, in the order of the
// ways). The child's address space is held, so a decode that would take
// gigabytes fails there instead.
TEST(DecodeMemory, NoShapeTakesMoreThanItsBound) {
  if (!test::kResidentFiguresHold) GTEST_SKIP() << "resident figures say nothing under the address sanitizer";
  struct Way {
    const char* name;
    std::optional<image::DecodeAim> aim;  // what it decodes for, when it is one decode
    std::function<bool(const std::string&)> run;
  };
  const Way ways[] = {
      {"page still", image::DecodeAim{640, true}, [](const std::string& b) { return image::make_still(b, 640).has_value(); }},
      {"thumbnail", image::DecodeAim{640, false},
       [](const std::string& b) { return image::encode_jpeg_thumbnail(b).has_value(); }},
      {"upload ladder", std::nullopt,
       [](const std::string& b) { return image::encode_jpeg_upload_ladder(b).has_value(); }},
      {"whole decode", image::DecodeAim{0, true}, [](const std::string& b) { return image::decode(b).has_value(); }},
  };
  const std::map<std::string, std::string> outcomes = {
      {"67108864 x 1, RGBA 16-bit", "RRRR"},
      {"1 x 8388608, RGBA 16-bit", "PPPP"},
      {"67108864 x 1, 1-bit palette", "RRRR"},
      {"8192 x 8192 interlaced, RGBA 16-bit", "PPPR"},
      {"4096 x 3072 progressive JPEG", "PPPP"},
      {"8000 x 8000 lossless WebP", "PPPR"},
      {"6000 x 4000 lossy WebP", "PPPP"},
      {"3200 x 3200 progressive JPEG", "PPPP"},
      {"4000 x 4000 RGBA", "PPPP"},
      {"2800 x 2800 lossless WebP", "PPPP"},
  };
  for (const CostlyShape& shape : costly_shapes()) {
    EXPECT_LT(shape.bytes.size(), 2 * kMiB) << shape.name;
    for (std::size_t w = 0; w < std::size(ways); ++w) {
      SCOPED_TRACE(std::string(shape.name) + ", " + ways[w].name);
      const auto peak = test::peak_in_child([&] { return ways[w].run(shape.bytes); }, std::size_t{1536} << 20);
      EXPECT_TRUE(peak.measured) << "the decode failed past its address space";
      if (!peak.measured) continue;
      EXPECT_LT(peak.growth, shape.bytes.size() + image::kMaxDecodedBytes) << peak.growth / kMiB << " MiB";
      EXPECT_EQ(peak.result ? 'P' : 'R', outcomes.at(shape.name)[w]);
      if (peak.result && ways[w].aim) {
        const auto cost = image::predict_cost(shape.bytes, *ways[w].aim);
        ASSERT_TRUE(cost);
        EXPECT_LE(peak.growth, cost->bytes + 4 * kMiB) << peak.growth / kMiB << " MiB";
      }
    }
  }
}

// A refusal by shape is decided from the header, before any buffer of the
// picture's size is asked for, and says so, so it is kept as the picture's
// own; the same picture within a larger limit is decoded.
TEST(DecodeMemory, ARefusalByShapeComesFromTheHeaderAndSaysSo) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view says;
  };
  const Case cases[] = {
      {"a row of 512 MiB", costly_shapes()[0].bytes, "한 줄에 536870912바이트"},
      {"a row of 192 MiB from a 1-bit palette", costly_shapes()[2].bytes, "한 줄에 201326592바이트"},
      {"a progressive JPEG's coefficients", huge_progressive_jpeg(), "8192×8192픽셀: 메모리"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllocationProbe probe;
    std::string fault;
    EXPECT_FALSE(image::make_still(c.bytes, 640, &fault));
    EXPECT_LT(probe.largest(), 4 * kMiB);
    EXPECT_TRUE(fault.starts_with(image::kPictureShapeRefused)) << fault;
    EXPECT_NE(fault.find(c.says), std::string::npos) << fault;
  }
  // The widest row and the whole picture are judged alike in every way.
  std::string fault;
  EXPECT_FALSE(image::decode_explained(costly_shapes()[0].bytes, &fault));
  EXPECT_TRUE(fault.starts_with(image::kPictureShapeRefused)) << fault;
  EXPECT_FALSE(image::encode_jpeg_fitted_bounded(huge_progressive_jpeg(), 640, 80, &fault));
  EXPECT_TRUE(fault.starts_with(image::kPictureShapeRefused)) << fault;
  {
    AllocationProbe probe;
    EXPECT_FALSE(image::decode_explained(costly_shapes()[5].bytes, &fault));
    EXPECT_LT(probe.largest(), 4 * kMiB);
    EXPECT_NE(fault.find("8000×8000픽셀: 메모리"), std::string::npos) << fault;
  }
  // A progressive JPEG's coefficients held to a limit below them are
  // refused; within a limit that holds them, the same JPEG is decoded.
  EXPECT_FALSE(image::make_still(costly_shapes()[4].bytes, 640, &fault, std::size_t{64} << 20));
  EXPECT_NE(fault.find("4096×3072픽셀: 메모리"), std::string::npos) << fault;
  EXPECT_TRUE(image::make_still(costly_shapes()[4].bytes, 640, &fault, std::size_t{128} << 20)) << fault;
}

}  // namespace
}  // namespace vq
