/*
 * Recognises pictures by their first bytes, checks their dimensions, converts samples to 8 bits,
 * and shrinks and encodes them as JPEG. Checks come in two forms, raw bytes and data URLs, and the
 * second decodes as little Base64 as it can before handing over to the first. Encoding either
 * works on a picture already in memory or passes encoded bytes to a bounded decoder. The upload
 * path tries one size first and decodes again only when that result is over the byte bound. Most
 * failures come back as an empty optional; decoding a data URL for an encoder throws instead.
 */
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
  // A RIFF file names its kind at bytes 8 to 11, after a four-byte length, so 12 bytes are needed;
  // the size test also keeps substr(8, 4) within range.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::webp;
  if (b.starts_with("BM")) return Format::bmp;
  return std::nullopt;
}

// The samples are left uninitialised, so the caller must write every one before reading. Exactly
// one of the two buffers is set: the 16-bit one for depth 16, the 8-bit one for any other depth.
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
  // Widened before multiplying: 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits and pass
  // as a tiny picture.
  const std::uint64_t pixels = std::uint64_t{size->width} * size->height;
  return pixels <= kMaxPixels ? PictureCheck::fits : PictureCheck::too_large;
}

// The result is a view into `data_url`, valid only as long as that text. For
// "data:image/png;base64, AAAA" it is "AAAA"; the subtype after "image/" is not examined.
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
  // Results are accumulated without an early exit, so the loop body has no branch. "=" is not in
  // the table, so the caller must cut the padding off first.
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
  // At most two "=" count as padding. "QUJDRA==" has two, leaving six symbols to check and "RA=="
  // as the last quantum to decode; a third "=" would stay in the body and fail the symbol test.
  std::size_t pads = 0;
  while (pads < 2 && p[p.size() - 1 - pads] == '=') ++pads;
  if (!base64_symbols_only(p.substr(0, p.size() - pads)) || !base64::decode(p.substr(p.size() - 4)))
    return PictureCheck::unreadable;
  // The header from the picture's first bytes; the whole only when they do
  // not reach it (a JPEG's large segments before its frame).
  constexpr std::size_t kHead = 64 * 1024;
  // 65536 symbols are whole quanta of four and decode to 49152 bytes. The payload is longer than
  // that here, so its padding lies outside the head and the cut never splits a quantum.
  if (p.size() > kHead) {
    const auto head = base64::decode(p.substr(0, kHead));
    if (head && read_size(*head)) return check_picture(*head);
  }
  const auto bytes = base64::decode(p);
  if (!bytes) return PictureCheck::unreadable;
  return check_picture(*bytes);
}

// An https address is accepted on its prefix alone, and nothing is fetched. A data URL must also
// have a readable size within the pixel limit.
bool is_picture_source(std::string_view picture) {
  if (picture.starts_with("https://")) return true;
  return picture.starts_with("data:image/") && check_picture_data_url(picture) == PictureCheck::fits;
}

namespace {

// Scales 0..65535 to 0..255, rounding to nearest: 65535 gives 255, 128 gives 0 and 129 gives 1.
// The largest intermediate, 65535 * 255 + 32767, fits in 32 bits.
std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u); }

// Writes `out_channels` (3 or 4) 8-bit samples for each of `pixels` pixels of
// `c` samples.
template <typename T>
void convert_pixels(const T* s, std::size_t pixels, unsigned c, std::uint8_t* d, unsigned out_channels) {
  auto eight = [](T v) -> std::uint8_t {
    if constexpr (sizeof(T) == 1) return v;
    else return to8(v);
  };
  // Two channels are grey with alpha and four are RGB with alpha, so alpha is the last sample. For
  // three output channels it is dropped without blending the colour against a background; for
  // four, a source without alpha becomes opaque.
  const bool alpha = c == 2 || c == 4;
  for (std::size_t i = 0; i < pixels; ++i, s += c, d += out_channels) {
    if (c <= 2) {
      d[0] = d[1] = d[2] = eight(s[0]);
    } else {
      d[0] = eight(s[0]);
      d[1] = eight(s[1]);
      d[2] = eight(s[2]);
    }
    if (out_channels == 4) d[3] = alpha ? eight(s[c - 1]) : 255;
  }
}

Image to_8bit(const Image& src, std::uint8_t out_channels) {
  Image out = Image::allocate(src.width, src.height, out_channels, 8);
  const std::size_t pixels = std::size_t{src.width} * src.height;
  if (src.depth == 16) convert_pixels(src.samples16.get(), pixels, src.channels, out.samples8.get(), out_channels);
  else convert_pixels(src.samples8.get(), pixels, src.channels, out.samples8.get(), out_channels);
  return out;
}

}  // namespace

Image to_rgb8(const Image& img) { return to_8bit(img, 3); }
Image to_rgba8(const Image& img) { return to_8bit(img, 4); }

// For depth 16 `samples` must point to suitably aligned 16-bit values, and `out` needs room for
// width * out_channels bytes.
void row_to_8bit(const void* samples, std::uint32_t width, unsigned channels, unsigned depth, unsigned out_channels,
                 std::uint8_t* out) {
  if (depth == 16) convert_pixels(static_cast<const std::uint16_t*>(samples), width, channels, out, out_channels);
  else convert_pixels(static_cast<const std::uint8_t*>(samples), width, channels, out, out_channels);
}

// Keeps the proportions and never enlarges. With a limit of 640, 4000 x 3000 has ratio 0.16 and
// becomes 640 x 480; 10000 x 3 would round to a height of 0, so each side is held at 1 or more.
Size fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  if (std::max(width, height) <= max_side) return {width, height};
  const double w = width, h = height, s = max_side;
  const double ratio = std::min(s / w, s / h);
  // std::round rounds half away from zero.
  auto side = [&](double v) { return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio))); };
  return {side(w), side(h)};
}

Image area_average(const Image& src, std::uint32_t width, std::uint32_t height) {
  reduce::RowReducer reducer({src.width, src.height}, {std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1)},
                             src.channels, src.depth);
  // Counted in samples, not bytes, so the same row offset works for both depths.
  const std::size_t n = std::size_t{src.width} * src.channels;
  for (std::uint32_t y = 0; y < src.height; ++y) {
    if (src.depth == 16) reducer.add(src.samples16.get() + y * n);
    else reducer.add(src.samples8.get() + y * n);
  }
  return reducer.take();
}

std::optional<std::string> encode_jpeg(const Image& img, int quality) {
  if (quality < 1 || quality > 100 || img.width == 0 || img.height == 0) return std::nullopt;
  // 8-bit RGB and RGBA go to the encoder as they are (it ignores alpha).
  std::optional<Image> converted;
  // Points at the caller's picture unless a conversion is needed; then `converted` owns the RGB
  // copy and must live until the encoder has returned.
  const Image* rgb = &img;
  int pixel_format = TJPF_RGB;
  if (img.depth == 8 && img.channels == 4) pixel_format = TJPF_RGBA;
  else if (img.depth != 8 || img.channels != 3) rgb = &converted.emplace(to_rgb8(img));

  tjhandle tj = tjInitCompress();
  if (!tj) return std::nullopt;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // The pitch of 0 means tightly packed rows. With a null buffer TurboJPEG allocates the output
  // itself, so it is released with tjFree below, on failure as well, once the bytes are copied.
  // TJSAMP_444 keeps colour at full resolution.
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
  // A picture that already fits skips the averaging pass and its second buffer.
  if (target == Size{img.width, img.height}) return encode_jpeg(img, quality);
  return encode_jpeg(area_average(img, target.width, target.height), quality);
}

std::optional<std::string> encode_jpeg_fitted(std::string_view bytes, std::uint32_t max_side, std::uint8_t quality) {
  return encode_jpeg_fitted_bounded(bytes, max_side, quality);
}

std::optional<std::string> encode_jpeg_thumbnail(std::string_view bytes, std::string* fault) {
  return encode_jpeg_fitted_bounded(bytes, 640, 80, fault);
}

namespace {

// Several fits of one decode: every row, pixel or whole picture goes to each.
class FanSink final : public RowSink {
 public:
  // Holds a reference, so the fits stay with the caller, who takes each result once the decode is
  // over.
  explicit FanSink(std::vector<reduce::FitSink>& fits) : fits_(fits) {}
  std::size_t holds(const RowFormat& f) const override {
    // Summed because all the fits hold their data at the same time during the shared decode.
    std::size_t n = 0;
    for (const auto& fit : fits_) n += fit.holds(f);
    return n;
  }
  void start(const RowFormat& f) override {
    for (auto& fit : fits_) fit.start(f);
  }
  void row(const void* samples) override {
    for (auto& fit : fits_) fit.row(samples);
  }
  void end() override {
    for (auto& fit : fits_) fit.end();
  }
  std::optional<std::size_t> holds_scattered(const RowFormat& f) const override {
    std::size_t n = 0;
    for (const auto& fit : fits_) n += *fit.holds_scattered(f);
    return n;
  }
  void start_scattered(const RowFormat& f) override {
    for (auto& fit : fits_) fit.start_scattered(f);
  }
  void pixels(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count, const void* px) override {
    for (auto& fit : fits_) fit.pixels(y, x0, step, count, px);
  }

 private:
  std::vector<reduce::FitSink>& fits_;
};

}  // namespace

// The first step alone, as most pictures fit there; the rest, when asked
// for, from one more decode that feeds them all (a WebP too large to hold
// whole is scaled once, to the largest of them).
std::optional<std::string> encode_jpeg_upload_ladder_within(std::string_view bytes, std::size_t bound,
                                                            std::string* fault) {
  const LadderStep& first = kUploadLadder[0];
  std::optional<std::string> out = encode_jpeg_fitted_bounded(bytes, first.max_side, first.quality, fault);
  if (!out || out->size() <= bound) return out;
  const auto declared = read_size(bytes);
  if (!declared) return std::nullopt;
  std::vector<reduce::FitSink> fits;
  fits.reserve(std::size(kUploadLadder) - 1);
  const std::uint8_t orientation = read_orientation(bytes);
  // Starts at 1 because the first step has been tried, so fits[i] belongs to kUploadLadder[i + 1];
  // the quality lookup below depends on that shift.
  for (std::size_t i = 1; i < std::size(kUploadLadder); ++i) fits.emplace_back(kUploadLadder[i].max_side, orientation);
  DecodeOptions options;
  options.scale_jpeg = false;
  options.fit = fitted_size(declared->width, declared->height, kUploadLadder[1].max_side);
  FanSink fan(fits);
  if (!decode_rows(bytes, fan, options, fault)) return std::nullopt;
  // Steps are encoded in ladder order, and the first within the bound wins, so later ones are
  // never encoded. A failed encode also ends the search, with an empty result.
  for (std::size_t i = 0; i < fits.size(); ++i) {
    out = encode_jpeg(fits[i].take(), kUploadLadder[i + 1].quality);
    if (!out || out->size() <= bound) return out;
  }
  // With every step over the bound, the last step's JPEG is returned all the same, so a caller
  // that needs the bound must compare the size.
  return out;
}

std::optional<std::string> encode_jpeg_upload_ladder(std::string_view bytes, std::string* fault) {
  return encode_jpeg_upload_ladder_within(bytes, kUploadMaxBytes, fault);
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
  // An empty payload shares the refusal for oversized ones. The limit applies to the decoded
  // bytes, not to the Base64 text.
  if (bytes->empty() || bytes->size() > kDataUrlMaxBytes) throw Error(std::string(kDataUrlTooLarge));
  std::string fault;
  std::optional<std::string> jpeg = encoder(*bytes, &fault);
  // The decoded input is no longer needed once the encoder has returned, so its memory goes before
  // the result is handed on.
  bytes.reset();
  if (!jpeg) throw Error(refusal_text(fault, kDataUrlUnsupported));
  return std::move(*jpeg);
}

}  // namespace vq::image
