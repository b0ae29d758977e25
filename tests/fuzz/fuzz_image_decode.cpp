// libFuzzer target: any bytes through image decoding (whole, and fitted while
// decoded), the 8-bit conversion, area-averaging reduction and JPEG encoding.
// Seeds: corpus/image_decode/.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace image = vq::image;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A smaller decode limit keeps runs quick; the header checks are the same.
  (void)image::decode_fitted(bytes, 48, nullptr, std::size_t{32} << 20);
  auto img = image::decode(bytes, std::size_t{32} << 20);
  if (!img) return 0;
  if (img->width * std::uint64_t{img->height} <= 1u << 20) (void)image::to_rgba8(*img);
  const image::Size fit = image::fitted_size(img->width, img->height, 48);
  (void)image::encode_jpeg(image::area_average(*img, fit.width, fit.height), 75);
  return 0;
}
