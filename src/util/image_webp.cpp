// WebP through libwebp. A still image decodes as RGB or RGBA; of an animation
// the demuxer hands out the first frame, which is decoded straight into a
// transparent canvas at its offset (over a transparent canvas, blending
// leaves the frame's own pixels). libwebp decodes into a whole picture, so
// the picture is held whole: scaled by libwebp to the size asked for when it
// is large (see kWholeBytes).
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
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

// A WebP that would hold more than this whole, and is to be fitted to a
// smaller size, is scaled to it by libwebp as it is decoded: the memory
// decodes share goes further.
constexpr std::size_t kWholeBytes = std::size_t{64} << 20;

struct Decoder {
  WebPIDecoder* d = nullptr;
  ~Decoder() {
    if (d) WebPIDelete(d);
  }
};

// What libwebp holds besides its output: of a lossless picture the whole as
// 32-bit pixels and some rows more; of a lossy one its alpha plane (twice
// when that is compressed losslessly) and a few rows of macroblocks.
std::size_t decoder_bytes(const WebPBitstreamFeatures& f) {
  const std::size_t w = static_cast<std::size_t>(f.width), h = static_cast<std::size_t>(f.height);
  constexpr std::size_t kFixed = std::size_t{256} << 10;
  if (f.format != 1) return 4 * (w * h + 32 * w) + kFixed;
  return (f.has_alpha ? 2 * w * h : 0) + 128 * w + kFixed;
}

// Decodes the bitstream into `out` (stride bytes a row, `room` bytes in all),
// scaled to `scaled` when given, handing libwebp the input in pieces so the
// meter is looked at between them.
bool decode_into(const std::uint8_t* data, std::size_t size, std::uint8_t* out, std::size_t stride, std::size_t room,
                 unsigned channels, const Size* scaled, Read& r) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  config.output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out;
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = room;
  if (scaled) {
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(scaled->width);
    config.options.scaled_height = static_cast<int>(scaled->height);
  }
  Decoder decoder{WebPIDecode(nullptr, 0, &config)};
  if (!decoder.d) return false;
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  for (std::size_t given = std::min(kPiece, size);; given = std::min(given + kPiece, size)) {
    const VP8StatusCode status = WebPIUpdate(decoder.d, data, given);
    if (status == VP8_STATUS_OK) return true;
    // A piece may hold any number of pixels: the clock is read at each.
    if (status != VP8_STATUS_SUSPENDED || given == size || r.meter.exceeded(reduce::Meter::kStride)) return false;
  }
}

bool read_first_frame(const std::uint8_t* data, std::size_t size, Read& r) {
  WebPData whole{data, size};
  // A probe may have only the file's first bytes: the first frame's header is enough.
  Demuxer demux{r.options.probe ? WebPDemuxPartial(&whole, nullptr) : WebPDemux(&whole)};
  if (!demux.d) return false;
  const Size canvas{WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_WIDTH), WebPDemuxGetI(demux.d, WEBP_FF_CANVAS_HEIGHT)};
  if (!within_pixels(r, "WebP", canvas)) return false;
  Frame frame;
  frame.valid = WebPDemuxGetFrame(demux.d, 1, &frame.it) != 0;
  if (!frame.valid) return false;
  const WebPIterator& it = frame.it;
  if (it.width <= 0 || it.height <= 0 || it.x_offset < 0 || it.y_offset < 0 ||
      static_cast<std::uint64_t>(it.x_offset) + static_cast<std::uint64_t>(it.width) > canvas.width ||
      static_cast<std::uint64_t>(it.y_offset) + static_cast<std::uint64_t>(it.height) > canvas.height)
    return false;
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(it.fragment.bytes, it.fragment.size, &features) != VP8_STATUS_OK) return false;
  r.cost.lossless = features.format == 2;
  const RowFormat rows{canvas, 4, 8};
  if (!judge(r, "WebP", canvas, rows, decoder_bytes(features) + whole_with_sink(r.sink, rows))) return false;

  Image img = Image::allocate(canvas.width, canvas.height, 4, 8);
  std::memset(img.samples8.get(), 0, img.sample_count());
  const std::size_t stride = std::size_t{canvas.width} * 4;
  const std::size_t offset = static_cast<std::size_t>(it.y_offset) * stride + static_cast<std::size_t>(it.x_offset) * 4;
  if (!decode_into(it.fragment.bytes, it.fragment.size, img.samples8.get() + offset, stride,
                   img.sample_count() - offset, 4, nullptr, r))
    return false;
  r.sink.whole(std::move(img));
  return true;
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

bool read_webp(std::string_view bytes, Read& r) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return false;
  if (features.has_animation) return read_first_frame(data, bytes.size(), r);
  if (features.width <= 0 || features.height <= 0) return false;
  const Size declared{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
  if (!within_pixels(r, "WebP", declared)) return false;
  const unsigned channels = features.has_alpha ? 4 : 3;
  r.cost.lossless = features.format == 2;
  RowFormat rows{declared, channels, 8};
  std::size_t held = decoder_bytes(features) + whole_with_sink(r.sink, rows);
  const Size fit = r.options.fit;
  if (held > std::min(r.options.limit, kWholeBytes) && fit.width > 0 && fit.height > 0 && fit.width <= declared.width &&
      fit.height <= declared.height && fit != declared) {
    rows.size = fit;
    held = decoder_bytes(features) + whole_with_sink(r.sink, rows);
  }
  if (!judge(r, "WebP", declared, rows, held)) return false;
  Image img = Image::allocate(rows.size.width, rows.size.height, static_cast<std::uint8_t>(channels), 8);
  const Size* scaled = rows.size == declared ? nullptr : &rows.size;
  if (!decode_into(data, bytes.size(), img.samples8.get(), rows.row_bytes(), img.sample_count(), channels, scaled, r))
    return false;
  r.sink.whole(std::move(img));
  return true;
}

}  // namespace vq::image::codec
