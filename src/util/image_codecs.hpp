#pragma once
// The per-format decoders behind image::decode. Each checks the decoded size
// against `limit` from the header before it allocates the pixel buffer; the
// size_* readers give that header's size without decoding any pixel.
#include <optional>
#include <string_view>

#include "util/image.hpp"

namespace vq::image::codec {

std::optional<Image> decode_png(std::string_view bytes, std::size_t limit);
// At the smallest of libjpeg's scales (n/8) that still covers `at_least`
// (zero sides: full size); the declared size is what `limit` and kMaxPixels
// judge.
std::optional<Image> decode_jpeg(std::string_view bytes, std::size_t limit, Size at_least = {});
std::optional<Image> decode_gif(std::string_view bytes, std::size_t limit);
std::optional<Image> decode_webp(std::string_view bytes, std::size_t limit);
std::optional<Image> decode_bmp(std::string_view bytes, std::size_t limit);

std::optional<Size> size_png(std::string_view bytes);
std::optional<Size> size_jpeg(std::string_view bytes);
std::optional<Size> size_gif(std::string_view bytes);
std::optional<Size> size_webp(std::string_view bytes);
std::optional<Size> size_bmp(std::string_view bytes);

}  // namespace vq::image::codec
