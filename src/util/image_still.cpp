// Stills for the page: whatever came in, one frame, no larger than asked,
// written again by our own encoders.
#include <algorithm>

#include "util/crypto.hpp"
#include "util/image.hpp"
#include "util/image_codecs.hpp"

namespace vq::image {

namespace {

template <typename T>
bool all_opaque(const T* s, std::size_t pixels, unsigned channels, T max) {
  for (std::size_t i = 0; i < pixels; ++i, s += channels)
    if (s[channels - 1] != max) return false;
  return true;
}

bool opaque(const Image& img) {
  if (!img.has_alpha()) return true;
  const std::size_t pixels = std::size_t{img.width} * img.height;
  return img.depth == 16 ? all_opaque<std::uint16_t>(img.samples16.get(), pixels, img.channels, 65535)
                         : all_opaque<std::uint8_t>(img.samples8.get(), pixels, img.channels, 255);
}

}  // namespace

// The picture fitted into a max_side square: a PNG or JPEG reduced while it
// is decoded (a JPEG at its reduced scale when `scaled`), any other decoded
// whole and then reduced.
static std::optional<Image> fitted_while_decoding(std::string_view bytes, std::uint32_t max_side, std::string* fault,
                                                  std::size_t limit, const StillBudget& budget, bool scaled) {
  const auto declared = read_size(bytes);
  if (!declared) {
    *fault = "unreadable picture";
    return std::nullopt;
  }
  reduce::Meter meter(budget);
  std::optional<Image> img;
  switch (*sniff_format(bytes)) {
    case Format::png: img = codec::still_png(bytes, limit, max_side, meter, fault); break;
    case Format::jpeg: img = codec::still_jpeg(bytes, limit, max_side, meter, fault, scaled); break;
    default:
      // Decoded whole: the meter can only stop it from starting.
      if (!meter.exceeded()) img = decode_explained(bytes, fault, limit);
      else *fault = meter.why();
  }
  if (!img) {
    if (fault->empty()) {
      *fault = sniff_format(bytes) == Format::png ? "PNG" : "JPEG";
      *fault += " picture is damaged, truncated or too large";
    }
    return std::nullopt;
  }
  // The decoded frame may differ from the header (a GIF's first frame widens
  // its screen, a JPEG came scaled): fit what was decoded.
  const Size fit = fitted_size(img->width, img->height, max_side);
  if (fit != Size{img->width, img->height}) img = area_average(*img, fit.width, fit.height);
  return img;
}

std::optional<std::string> encode_jpeg_fitted_bounded(std::string_view bytes, std::uint32_t max_side,
                                                      std::uint8_t quality, std::string* fault, std::size_t limit,
                                                      const StillBudget& budget) {
  std::string why;
  auto img = fitted_while_decoding(bytes, std::max<std::uint32_t>(max_side, 1), fault ? fault : &why, limit, budget,
                                   false);
  if (!img) return std::nullopt;
  return encode_jpeg(*img, quality);
}

std::optional<Still> make_still(std::string_view bytes, std::uint32_t max_side, std::string* fault,
                                std::size_t limit, const StillBudget& budget) {
  max_side = std::clamp<std::uint32_t>(max_side, 1, kPageStillMaxSide);
  std::string why;
  if (!fault) fault = &why;
  auto img = fitted_while_decoding(bytes, max_side, fault, limit, budget, true);
  if (!img) return std::nullopt;

  Still still;
  still.width = img->width;
  still.height = img->height;
  std::optional<std::string> encoded;
  if (opaque(*img)) {
    encoded = encode_jpeg(*img, kPageStillQuality);
    still.mime = "image/jpeg";
  } else {
    if (img->depth == 8 && img->channels == 4) encoded = encode_png(*img, fault);
    else encoded = encode_png(to_rgba8(*img), fault);
    still.mime = "image/png";
  }
  if (!encoded) {
    if (fault && fault->empty()) *fault = "encoder failure";
    return std::nullopt;
  }
  still.bytes = std::move(*encoded);
  return still;
}

std::string still_data_url(const Still& still) {
  return "data:" + std::string(still.mime) + ";base64," + base64::encode(still.bytes);
}

}  // namespace vq::image
