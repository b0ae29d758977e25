// WebP through libwebp. A still image decodes as RGB or RGBA; of an animation
// the demuxer hands out the first frame, which is decoded straight into a
// transparent canvas at its offset (over a transparent canvas, blending
// leaves the frame's own pixels).
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "util/image_codecs.hpp"

namespace vq::image::codec {

namespace {

struct Demuxer {
  WebPDemuxer* d;
  ~Demuxer() {
    if (d) WebPDemuxDelete(d);
  }
};

struct Frame {
  WebPIterator it{};
  bool valid = false;
  ~Frame() {
    if (valid) WebPDemuxReleaseIterator(&it);
  }
};

std::optional<Image> decode_first_frame(const std::uint8_t* data, std::size_t size, std::size_t limit) {
  WebPData whole{data, size};
  Demuxer demux{WebPDemux(&whole)};
  if (!demux.d) return std::nullopt;
  const std::uint32_t width = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t height = WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_HEIGHT);
  if (width == 0 || height == 0 || !fits_limit(width, height, 4, 8, limit)) return std::nullopt;
  Frame frame;
  frame.valid = WebPDemuxGetFrame(demux.d, 1, &frame.it) != 0;
  if (!frame.valid) return std::nullopt;
  const WebPIterator& it = frame.it;
  if (it.width <= 0 || it.height <= 0 || it.x_offset < 0 || it.y_offset < 0 ||
      static_cast<std::uint64_t>(it.x_offset) + static_cast<std::uint64_t>(it.width) > width ||
      static_cast<std::uint64_t>(it.y_offset) + static_cast<std::uint64_t>(it.height) > height)
    return std::nullopt;

  Image img = Image::allocate(width, height, 4, 8);
  std::memset(img.samples8.get(), 0, img.sample_count());
  const std::size_t stride = std::size_t{width} * 4;
  const std::size_t offset = static_cast<std::size_t>(it.y_offset) * stride + static_cast<std::size_t>(it.x_offset) * 4;
  if (!WebPDecodeRGBAInto(it.fragment.bytes, it.fragment.size, img.samples8.get() + offset, img.sample_count() - offset,
                          static_cast<int>(stride)))
    return std::nullopt;
  return img;
}

}  // namespace

// The canvas of an extended file (what an animation is drawn on), else the
// bitstream's own size.
std::optional<Size> size_webp(std::string_view bytes) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &features) != VP8_STATUS_OK)
    return std::nullopt;
  if (features.width <= 0 || features.height <= 0) return std::nullopt;
  return Size{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
}

std::optional<Image> decode_webp(std::string_view bytes, std::size_t limit) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  if (features.has_animation) return decode_first_frame(data, bytes.size(), limit);
  if (features.width <= 0 || features.height <= 0) return std::nullopt;
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  const std::uint8_t channels = features.has_alpha ? 4 : 3;
  if (!fits_limit(width, height, channels, 8, limit)) return std::nullopt;
  Image img = Image::allocate(width, height, channels, 8);
  const int stride = features.width * channels;
  const auto* done = channels == 4
                         ? WebPDecodeRGBAInto(data, bytes.size(), img.samples8.get(), img.sample_count(), stride)
                         : WebPDecodeRGBInto(data, bytes.size(), img.samples8.get(), img.sample_count(), stride);
  if (!done) return std::nullopt;
  return img;
}

}  // namespace vq::image::codec
