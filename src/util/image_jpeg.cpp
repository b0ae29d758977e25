// JPEG through TurboJPEG: grey stays grey, colour becomes RGB, CMYK and YCCK
// (as Adobe writes them, inverted) become RGB.
#include <turbojpeg.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "util/image_codecs.hpp"

namespace vq::image::codec {

namespace {

struct Handle {
  tjhandle h;
  explicit Handle(tjhandle h) : h(h) {}
  ~Handle() {
    if (h) tjDestroy(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// libjpeg decodes around damage with warnings, filling in grey where data is
// missing. TurboJPEG keeps the text of the first warning, replaced by a fatal
// error's text when one follows, and its error code cannot tell the two
// apart. So a failed decode is kept only when that text is a warning that
// leaves every pixel decoded (stray bytes between markers are common in
// camera files); a cut-short file ("Premature end of JPEG file") or damaged
// entropy data is refused.
bool only_harmless_warnings(const char* message) {
  const std::string_view m = message ? message : "";
  static constexpr std::string_view kHarmless[] = {
      "Warning: unknown JFIF revision number",
      "Unknown Adobe color transform code",
      "Inconsistent progression sequence",
      "Invalid SOS parameters for sequential JPEG",
      "Corrupt JPEG data: bad ICC marker",
  };
  if (m.starts_with("Corrupt JPEG data: ") && m.find(" extraneous bytes before marker") != std::string_view::npos)
    return true;
  for (std::string_view h : kHarmless)
    if (m.starts_with(h)) return true;
  return false;
}

Image cmyk_to_rgb(const Image& cmyk) {
  Image out = Image::allocate(cmyk.width, cmyk.height, 3, 8);
  const std::uint8_t* s = cmyk.samples8.get();
  std::uint8_t* d = out.samples8.get();
  const std::size_t pixels = std::size_t{cmyk.width} * cmyk.height;
  for (std::size_t i = 0; i < pixels; ++i, s += 4, d += 3) {
    const unsigned k = s[3];
    d[0] = static_cast<std::uint8_t>((s[0] * k + 127) / 255);
    d[1] = static_cast<std::uint8_t>((s[1] * k + 127) / 255);
    d[2] = static_cast<std::uint8_t>((s[2] * k + 127) / 255);
  }
  return out;
}

}  // namespace

std::optional<Size> size_jpeg(std::string_view bytes) {
  Handle tj(tjInitDecompress());
  if (!tj.h) return std::nullopt;
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned long>(bytes.size()), &width, &height, &subsamp, &colorspace) != 0)
    return std::nullopt;
  if (width <= 0 || height <= 0) return std::nullopt;
  return Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

namespace {

// The smallest scale whose output is at least `want` on both sides.
std::pair<int, int> scaled_size(int width, int height, Size want) {
  if (want.width == 0 || want.height == 0) return {width, height};
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  std::pair<int, int> best{width, height};
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;
    const int w = TJSCALED(width, f), h = TJSCALED(height, f);
    if (static_cast<std::uint32_t>(w) >= want.width && static_cast<std::uint32_t>(h) >= want.height &&
        std::int64_t{w} * h < std::int64_t{best.first} * best.second)
      best = {w, h};
  }
  return best;
}

}  // namespace

std::optional<Image> decode_jpeg(std::string_view bytes, std::size_t limit, Size at_least) {
  Handle tj(tjInitDecompress());
  if (!tj.h) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, data, size, &width, &height, &subsamp, &colorspace) != 0) return std::nullopt;
  if (width <= 0 || height <= 0) return std::nullopt;

  int pixel_format = TJPF_RGB;
  std::uint8_t channels = 3;
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  if (colorspace == TJCS_GRAY) {
    pixel_format = TJPF_GRAY;
    channels = 1;
  } else if (cmyk) {
    pixel_format = TJPF_CMYK;
    channels = 4;
  }
  if (!fits_limit(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), channels, 8, limit))
    return std::nullopt;

  const auto [out_w, out_h] = scaled_size(width, height, at_least);
  Image img = Image::allocate(static_cast<std::uint32_t>(out_w), static_cast<std::uint32_t>(out_h), channels, 8);
  // A progressive file with thousands of scans is a known way to burn CPU.
  const int flags = TJFLAG_LIMITSCANS;
  if (tjDecompress2(tj.h, data, size, img.samples8.get(), out_w, 0, out_h, pixel_format, flags) != 0) {
    if (!only_harmless_warnings(tjGetErrorStr2(tj.h))) return std::nullopt;
  }
  if (cmyk) return cmyk_to_rgb(img);
  return img;
}

}  // namespace vq::image::codec
