#include "util/image.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/image_codecs.hpp"
#include "util/image_reduce.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace vq::image {

std::optional<Format> sniff_format(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::png;
  if (b.starts_with("\xff\xd8\xff")) return Format::jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::gif;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::webp;
  if (b.starts_with("BM")) return Format::bmp;
  return std::nullopt;
}

Image Image::allocate(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint8_t depth) {
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.depth = depth;
  if (depth == 16) img.samples16 = std::make_unique_for_overwrite<std::uint16_t[]>(img.sample_count());
  else img.samples8 = std::make_unique_for_overwrite<std::uint8_t[]>(img.sample_count());
  return img;
}

bool fits_limit(std::uint64_t width, std::uint64_t height, unsigned channels, unsigned depth, std::size_t limit) {
  if (width == 0 || height == 0 || channels == 0 || depth == 0) return false;
  if (width > kMaxPixels || height > kMaxPixels / width) return false;
  const std::uint64_t per_pixel = std::uint64_t{channels} * ((depth + 7) / 8);
  const std::uint64_t max = limit;
  if (width > max / per_pixel) return false;
  return height <= max / (width * per_pixel);
}

std::optional<Image> decode(std::string_view bytes, std::size_t limit) {
  auto format = sniff_format(bytes);
  if (!format) return std::nullopt;
  switch (*format) {
    case Format::png: return codec::decode_png(bytes, limit);
    case Format::jpeg: return codec::decode_jpeg(bytes, limit);
    case Format::gif: return codec::decode_gif(bytes, limit);
    case Format::webp: return codec::decode_webp(bytes, limit);
    case Format::bmp: return codec::decode_bmp(bytes, limit);
  }
  return std::nullopt;
}

std::optional<Size> read_size(std::string_view bytes) {
  auto format = sniff_format(bytes);
  if (!format) return std::nullopt;
  switch (*format) {
    case Format::png: return codec::size_png(bytes);
    case Format::jpeg: return codec::size_jpeg(bytes);
    case Format::gif: return codec::size_gif(bytes);
    case Format::webp: return codec::size_webp(bytes);
    case Format::bmp: return codec::size_bmp(bytes);
  }
  return std::nullopt;
}

PictureCheck check_picture(std::string_view bytes) {
  const auto size = read_size(bytes);
  if (!size) return PictureCheck::unreadable;
  const std::uint64_t pixels = std::uint64_t{size->width} * size->height;
  return pixels <= kMaxPixels ? PictureCheck::fits : PictureCheck::too_large;
}

std::optional<std::string_view> data_url_base64_payload(std::string_view data_url) {
  constexpr std::string_view kPrefix = "data:image/";
  constexpr std::string_view kBase64 = ";base64";
  if (!data_url.starts_with(kPrefix)) return std::nullopt;
  // A browser takes everything before the first "," as the media type, and
  // Base64 only when that ends in ";base64".
  const auto comma = data_url.find(',');
  if (comma == std::string_view::npos || !data_url.substr(0, comma).ends_with(kBase64)) return std::nullopt;
  return text::trim(data_url.substr(comma + 1));
}

namespace {

// Whether `body` holds only the standard alphabet's symbols.
bool base64_symbols_only(std::string_view body) {
  static const auto table = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"))
      t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  bool ok = true;
  for (char c : body) ok &= table[static_cast<unsigned char>(c)];
  return ok;
}

}  // namespace

PictureCheck check_picture_data_url(std::string_view data_url) {
  const auto payload = data_url_base64_payload(data_url);
  if (!payload) return PictureCheck::unreadable;
  // Whether the strict decoder takes the payload, without decoding it all:
  // its length, its symbols (padding only at its end), and its last quantum
  // decoded for the padding and the unused bits.
  const std::string_view p = *payload;
  if (p.empty() || p.size() % 4 != 0) return PictureCheck::unreadable;
  std::size_t pads = 0;
  while (pads < 2 && p[p.size() - 1 - pads] == '=') ++pads;
  if (!base64_symbols_only(p.substr(0, p.size() - pads)) || !base64::decode(p.substr(p.size() - 4)))
    return PictureCheck::unreadable;
  // The header from the picture's first bytes; the whole only when they do
  // not reach it (a JPEG's large segments before its frame).
  constexpr std::size_t kHead = 64 * 1024;
  if (p.size() > kHead) {
    const auto head = base64::decode(p.substr(0, kHead));
    if (head && read_size(*head)) return check_picture(*head);
  }
  const auto bytes = base64::decode(p);
  if (!bytes) return PictureCheck::unreadable;
  return check_picture(*bytes);
}

bool is_picture_source(std::string_view picture) {
  if (picture.starts_with("https://")) return true;
  return picture.starts_with("data:image/") && check_picture_data_url(picture) == PictureCheck::fits;
}

std::optional<Image> decode_explained(std::string_view bytes, std::string* fault, std::size_t limit) {
  auto format = sniff_format(bytes);
  if (!format) {
    if (fault) *fault = "unrecognised image format";
    return std::nullopt;
  }
  auto img = decode(bytes, limit);
  if (!img && fault) {
    static constexpr const char* kNames[] = {"PNG", "JPEG", "GIF", "WebP", "BMP"};
    *fault = std::string(kNames[static_cast<int>(*format)]) + " image is damaged, truncated, larger than " +
             std::to_string(limit >> 20) + " MiB decoded or than " + std::to_string(kMaxPixels) + " pixels";
  }
  return img;
}

namespace {

std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u); }

// Writes `out_channels` (3 or 4) 8-bit samples per pixel of src.
template <typename T>
void convert_pixels(const Image& src, const T* s, std::uint8_t* d, unsigned out_channels) {
  const std::size_t pixels = std::size_t{src.width} * src.height;
  const unsigned c = src.channels;
  auto eight = [](T v) -> std::uint8_t {
    if constexpr (sizeof(T) == 1) return v;
    else return to8(v);
  };
  for (std::size_t i = 0; i < pixels; ++i, s += c, d += out_channels) {
    if (c <= 2) {
      d[0] = d[1] = d[2] = eight(s[0]);
    } else {
      d[0] = eight(s[0]);
      d[1] = eight(s[1]);
      d[2] = eight(s[2]);
    }
    if (out_channels == 4) d[3] = src.has_alpha() ? eight(s[c - 1]) : 255;
  }
}

Image to_8bit(const Image& src, std::uint8_t out_channels) {
  Image out = Image::allocate(src.width, src.height, out_channels, 8);
  if (src.depth == 16) convert_pixels(src, src.samples16.get(), out.samples8.get(), out_channels);
  else convert_pixels(src, src.samples8.get(), out.samples8.get(), out_channels);
  return out;
}

}  // namespace

Image to_rgb8(const Image& img) { return to_8bit(img, 3); }
Image to_rgba8(const Image& img) { return to_8bit(img, 4); }

Size fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  if (std::max(width, height) <= max_side) return {width, height};
  const double w = width, h = height, s = max_side;
  const double ratio = std::min(s / w, s / h);
  // std::round rounds half away from zero.
  auto side = [&](double v) { return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio))); };
  return {side(w), side(h)};
}

namespace {

using reduce::Divider;
using reduce::Span;
using reduce::spans;

// Vertical first: the source rows an output row covers are gathered into one
// full-width row (`col`), then that row is reduced across. The rows a span
// covers whole are summed plainly and weighted once, so most source samples
// cost one add in a loop the compiler vectorises. `Acc` holds one gathered
// sample (at most sh · max sample).
template <typename T, unsigned C, typename Acc>
void reduce(const T* src, std::uint32_t sw, std::uint32_t sh, T* dst, std::uint32_t dw, std::uint32_t dh) {
  const std::vector<Span> xs = spans(sw, dw);
  const std::vector<Span> ys = spans(sh, dh);
  const std::size_t row_len = std::size_t{sw} * C;
  std::vector<Acc> col(row_len), mid(row_len);
  const Divider divide(std::uint64_t{sw} * sh);
  const Acc full_y = static_cast<Acc>(dh);
  const std::uint64_t full_x = dw;

  for (std::uint32_t y = 0; y < dh; ++y) {
    const Span& sy = ys[y];
    const T* first = src + std::size_t{sy.first} * row_len;
    const Acc w_first = static_cast<Acc>(sy.w_first);
    Acc* c = col.data();
    if (sy.first == sy.last) {
      for (std::size_t i = 0; i < row_len; ++i) c[i] = w_first * first[i];
    } else {
      Acc* m = mid.data();
      std::fill(mid.begin(), mid.end(), Acc{0});
      for (std::uint32_t j = sy.first + 1; j < sy.last; ++j) {
        const T* r = src + std::size_t{j} * row_len;
        for (std::size_t i = 0; i < row_len; ++i) m[i] += r[i];
      }
      const T* last = src + std::size_t{sy.last} * row_len;
      const Acc w_last = static_cast<Acc>(sy.w_last);
      for (std::size_t i = 0; i < row_len; ++i) c[i] = w_first * first[i] + full_y * m[i] + w_last * last[i];
    }

    T* out = dst + std::size_t{y} * dw * C;
    for (const Span& sx : xs) {
      const Acc* p = c + std::size_t{sx.first} * C;
      std::uint64_t sum[C];
      if (sx.first == sx.last) {
        for (unsigned k = 0; k < C; ++k) sum[k] = sx.w_first * p[k];
      } else {
        std::uint64_t inner[C] = {};
        for (const Acc *q = p + C, *end = c + std::size_t{sx.last} * C; q < end; q += C)
          for (unsigned k = 0; k < C; ++k) inner[k] += q[k];
        const Acc* l = c + std::size_t{sx.last} * C;
        for (unsigned k = 0; k < C; ++k) sum[k] = sx.w_first * p[k] + full_x * inner[k] + sx.w_last * l[k];
      }
      for (unsigned k = 0; k < C; ++k) out[k] = static_cast<T>(divide(sum[k]));
      out += C;
    }
  }
}

template <typename T, typename Acc>
void reduce_channels(const T* src, const Image& from, T* dst, std::uint32_t dw, std::uint32_t dh) {
  switch (from.channels) {
    case 1: return reduce<T, 1, Acc>(src, from.width, from.height, dst, dw, dh);
    case 2: return reduce<T, 2, Acc>(src, from.width, from.height, dst, dw, dh);
    case 3: return reduce<T, 3, Acc>(src, from.width, from.height, dst, dw, dh);
    default: return reduce<T, 4, Acc>(src, from.width, from.height, dst, dw, dh);
  }
}

// 32-bit gathering when a column of the whole height cannot overflow it.
template <typename T>
void reduce_any(const T* src, const Image& from, T* dst, std::uint32_t dw, std::uint32_t dh) {
  constexpr std::uint64_t max_sample = sizeof(T) == 1 ? 255 : 65535;
  if (std::uint64_t{from.height} * max_sample <= UINT32_MAX) reduce_channels<T, std::uint32_t>(src, from, dst, dw, dh);
  else reduce_channels<T, std::uint64_t>(src, from, dst, dw, dh);
}

}  // namespace

Image area_average(const Image& src, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  Image out = Image::allocate(width, height, src.channels, src.depth);
  if (src.depth == 16) reduce_any(src.samples16.get(), src, out.samples16.get(), width, height);
  else reduce_any(src.samples8.get(), src, out.samples8.get(), width, height);
  return out;
}

std::optional<std::string> encode_jpeg(const Image& img, int quality) {
  if (quality < 1 || quality > 100 || img.width == 0 || img.height == 0) return std::nullopt;
  // 8-bit RGB and RGBA go to the encoder as they are (it ignores alpha).
  std::optional<Image> converted;
  const Image* rgb = &img;
  int pixel_format = TJPF_RGB;
  if (img.depth == 8 && img.channels == 4) pixel_format = TJPF_RGBA;
  else if (img.depth != 8 || img.channels != 3) rgb = &converted.emplace(to_rgb8(img));

  tjhandle tj = tjInitCompress();
  if (!tj) return std::nullopt;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, rgb->samples8.get(), static_cast<int>(rgb->width), 0, static_cast<int>(rgb->height),
                             pixel_format, &buffer, &size, TJSAMP_444, quality, 0);
  std::optional<std::string> out;
  if (rc == 0 && buffer) out.emplace(reinterpret_cast<const char*>(buffer), size);
  tjFree(buffer);
  tjDestroy(tj);
  return out;
}

std::optional<std::string> encode_jpeg_fitted(const Image& img, std::uint32_t max_side, std::uint8_t quality) {
  const Size target = fitted_size(img.width, img.height, max_side);
  if (target == Size{img.width, img.height}) return encode_jpeg(img, quality);
  return encode_jpeg(area_average(img, target.width, target.height), quality);
}

std::optional<std::string> encode_jpeg_fitted(std::string_view bytes, std::uint32_t max_side, std::uint8_t quality) {
  auto img = decode(bytes);
  if (!img) return std::nullopt;
  return encode_jpeg_fitted(*img, max_side, quality);
}

std::optional<std::string> encode_jpeg_thumbnail(std::string_view bytes) { return encode_jpeg_fitted(bytes, 640, 80); }

std::optional<std::string> encode_jpeg_upload_ladder_within(std::string_view bytes, std::size_t bound) {
  auto img = decode(bytes);
  if (!img) return std::nullopt;
  std::optional<std::string> out;
  for (const LadderStep& step : kUploadLadder) {
    out = encode_jpeg_fitted(*img, step.max_side, step.quality);
    if (!out || out->size() <= bound) return out;
  }
  return out;
}

std::optional<std::string> encode_jpeg_upload_ladder(std::string_view bytes) {
  return encode_jpeg_upload_ladder_within(bytes, kUploadMaxBytes);
}

std::string decode_image_data_url(std::string_view data_url, const JpegEncoder& encoder) {
  constexpr std::string_view kPrefix = "data:image/";
  constexpr std::string_view kMarker = ";base64,";
  if (!data_url.starts_with(kPrefix)) throw Error(std::string(kDataUrlNotImage));
  const std::string_view rest = data_url.substr(kPrefix.size());
  const auto at = rest.find(kMarker);
  if (at == std::string_view::npos) throw Error(std::string(kDataUrlNotImage));
  std::optional<std::string> bytes = base64::decode(text::trim(rest.substr(at + kMarker.size())));
  if (!bytes) throw Error(std::string(kDataUrlBadBase64));
  if (bytes->empty() || bytes->size() > kDataUrlMaxBytes) throw Error(std::string(kDataUrlTooLarge));
  std::optional<std::string> jpeg = encoder(*bytes);
  bytes.reset();
  if (!jpeg) throw Error(std::string(kDataUrlUnsupported));
  return std::move(*jpeg);
}

}  // namespace vq::image
