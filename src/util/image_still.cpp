// Stills for the page: whatever came in, one frame, no larger than asked,
// written again by our own encoders.
#include <algorithm>

#include "util/crypto.hpp"
#include "util/image.hpp"

namespace vq::image {

namespace {

// Reads just the last sample of each pixel, so alpha must be stored last; the first value below
// max ends the scan.
template <typename T>
bool all_opaque(const T* s, std::size_t pixels, unsigned channels, T max) {
  for (std::size_t i = 0; i < pixels; ++i, s += channels)
    if (s[channels - 1] != max) return false;
  return true;
}

// Judged by the pixels: an alpha channel that is at its maximum throughout still counts as opaque,
// which lets make_still choose JPEG.
bool opaque(const Image& img) {
  if (!img.has_alpha()) return true;
  // Widened before multiplying, since 65536 x 65536 would wrap to 0 in 32 bits.
  const std::size_t pixels = std::size_t{img.width} * img.height;
  return img.depth == 16 ? all_opaque<std::uint16_t>(img.samples16.get(), pixels, img.channels, 65535)
                         : all_opaque<std::uint8_t>(img.samples8.get(), pixels, img.channels, 255);
}

}  // namespace

std::optional<std::string> encode_jpeg_fitted_bounded(std::string_view bytes, std::uint32_t max_side,
                                                      std::uint8_t quality, std::string* fault, std::size_t limit,
                                                      const StillBudget& budget) {
  // A JPEG at full scale: the fitted samples of the whole picture.
  auto img = decode_fitted(bytes, max_side, fault, limit, budget, false);
  if (!img) return std::nullopt;
  return encode_jpeg(*img, quality);
}

std::optional<Still> make_still(std::string_view bytes, std::uint32_t max_side, std::string* fault,
                                std::size_t limit, const StillBudget& budget) {
  max_side = std::clamp<std::uint32_t>(max_side, 1, kPageStillMaxSide);
  std::string why;
  // From here fault is never null, so the encoder-failure branch can read it.
  if (!fault) fault = &why;
  auto img = decode_fitted(bytes, max_side, fault, limit, budget, true);
  if (!img) return std::nullopt;

  Still still;
  still.width = img->width;
  still.height = img->height;
  std::optional<std::string> encoded;
  if (opaque(*img)) {
    encoded = encode_jpeg(*img, kPageStillQuality);
    still.mime = "image/jpeg";
  } else {
    // The 8-bit copy replaces the picture before it is encoded.
    if (img->depth != 8 || img->channels != 4) img = to_rgba8(*img);
    encoded = encode_png(*img, fault);
    still.mime = "image/png";
  }
  if (!encoded) {
    // encode_jpeg is given no place for a message, so its failure gets this one; text already
    // there is kept.
    if (fault->empty()) *fault = "encoder failure";
    return std::nullopt;
  }
  still.bytes = std::move(*encoded);
  return still;
}

// Finds the largest side up to max_side whose predicted cost is within both limits, then falls
// back to the EXIF thumbnail, and last to max_side with no replacement bytes.
FittingStill fitting_still(std::string_view bytes, std::uint32_t max_side, bool scale_jpeg) {
  max_side = std::max<std::uint32_t>(max_side, 1);
  auto fits = [&](std::string_view b, std::uint32_t side) {
    const auto cost = predict_cost(b, {side, scale_jpeg});
    // No prediction counts as fitting.
    return !cost || (cost->bytes <= kMaxDecodedBytes && cost->row_bytes <= kMaxRowBytes);
  };
  if (fits(bytes, max_side)) return {max_side, std::nullopt};
  // What a decode holds grows with the side it fits to.
  if (fits(bytes, 1)) {
    // Side 1 fits and max_side does not, so max_side is at least 2 here. Throughout, lo fits and
    // hi + 1 does not.
    std::uint32_t lo = 1, hi = max_side - 1;
    while (lo < hi) {
      // Rounded up so that lo = mid always advances: with lo 4 and hi 5, rounding down would give
      // 4 forever. If 8 is asked and 5 fits, mid goes 4, 6, 5.
      const std::uint32_t mid = lo + (hi - lo + 1) / 2;
      if (fits(bytes, mid)) lo = mid;
      else hi = mid - 1;
    }
    return {lo, std::nullopt};
  }
  if (auto thumbnail = exif_thumbnail(bytes); thumbnail && fits(*thumbnail, max_side)) return {max_side, std::move(thumbnail)};
  return {max_side, std::nullopt};
}

// Base64 turns 3 bytes into 4 characters, so 300 bytes add 400 to the URL.
std::string still_data_url(const Still& still) {
  return "data:" + std::string(still.mime) + ";base64," + base64::encode(still.bytes);
}

}  // namespace vq::image
