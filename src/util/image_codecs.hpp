#pragma once
// The per-format decoders behind image::decode. Each checks the decoded size
// against `limit` from the header before it allocates the pixel buffer; the
// size_* readers give that header's size without decoding any pixel.
#include <optional>
#include <string_view>

#include "util/image.hpp"
#include "util/image_reduce.hpp"

namespace vq::image::codec {

std::optional<Image> decode_png(std::string_view bytes, std::size_t limit);
// At the smallest of libjpeg's scales (n/8) that still covers `at_least`
// (zero sides: full size); the declared size is what `limit` and kMaxPixels
// judge.
std::optional<Image> decode_jpeg(std::string_view bytes, std::size_t limit, Size at_least = {});
std::optional<Image> decode_gif(std::string_view bytes, std::size_t limit);
std::optional<Image> decode_webp(std::string_view bytes, std::size_t limit);
std::optional<Image> decode_bmp(std::string_view bytes, std::size_t limit);

// Progressive JPEG scans decoded at most (more is a known way to burn CPU).
inline constexpr int kMaxJpegScans = 500;

// A PNG or JPEG reduced by area averaging while it is decoded to fit a
// max_side square (a JPEG with `scaled` first scaled by libjpeg to the
// smallest n/8 that covers the fitted size), within `limit` as `decode`
// judges it, and ended by the meter. Nothing when refused, with the reason
// in `fault`.
std::optional<Image> still_png(std::string_view bytes, std::size_t limit, std::uint32_t max_side,
                               reduce::Meter& meter, std::string* fault);
std::optional<Image> still_jpeg(std::string_view bytes, std::size_t limit, std::uint32_t max_side,
                                reduce::Meter& meter, std::string* fault, bool scaled = true);

std::optional<Size> size_png(std::string_view bytes);
std::optional<Size> size_jpeg(std::string_view bytes);
std::optional<Size> size_gif(std::string_view bytes);
std::optional<Size> size_webp(std::string_view bytes);
std::optional<Size> size_bmp(std::string_view bytes);

}  // namespace vq::image::codec
