// GIF through giflib, first frame only: the records are read up to the first
// image and no further, so later frames cost neither time nor memory. The
// frame is placed on the logical screen; what it leaves uncovered, and its
// transparent index, are transparent black.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/image_codecs.hpp"

namespace vq::image::codec {

namespace {

struct MemoryReader {
  const GifByteType* data;
  std::size_t size;
  std::size_t pos = 0;
};

int read_memory(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  const std::size_t k = std::min<std::size_t>(n < 0 ? 0 : static_cast<std::size_t>(n), r->size - r->pos);
  std::memcpy(out, r->data + r->pos, k);
  r->pos += k;
  return static_cast<int>(k);
}

struct File {
  GifFileType* gif;
  ~File() {
    int ignored = 0;
    if (gif) DGifCloseFile(gif, &ignored);
  }
};

// Reads records up to the first image descriptor; the transparent index of
// the graphic control block before it, or -1.
bool seek_first_image(GifFileType* gif, int& transparent) {
  transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
    if (type == IMAGE_DESC_RECORD_TYPE) return DGifGetImageDesc(gif) != GIF_ERROR;
    if (type != EXTENSION_RECORD_TYPE) return false;  // trailer before any image, or garbage
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
      GraphicsControlBlock gcb{};
      if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    }
    while (block) {
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
  }
}

// The canvas the first frame is drawn on: the logical screen, widened by a
// frame that reaches past it rather than cut.
std::optional<Size> canvas_of(const GifFileType* gif) {
  const GifImageDesc& desc = gif->Image;
  if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) return std::nullopt;
  return Size{std::max<std::uint32_t>(gif->SWidth > 0 ? gif->SWidth : 0,
                                      static_cast<std::uint32_t>(desc.Left) + static_cast<std::uint32_t>(desc.Width)),
              std::max<std::uint32_t>(gif->SHeight > 0 ? gif->SHeight : 0,
                                      static_cast<std::uint32_t>(desc.Top) + static_cast<std::uint32_t>(desc.Height))};
}

}  // namespace

std::optional<Size> size_gif(std::string_view bytes) {
  MemoryReader reader{reinterpret_cast<const GifByteType*>(bytes.data()), bytes.size()};
  int error = 0;
  File file{DGifOpen(&reader, read_memory, &error)};
  if (!file.gif) return std::nullopt;
  int transparent = -1;
  if (!seek_first_image(file.gif, transparent)) return std::nullopt;
  return canvas_of(file.gif);
}

// Rows of the screen in order when the frame is not interlaced (the screen
// around it transparent black); an interlaced frame's rows, which come out of
// order, to a sink that reduces them or into the whole screen. The meter is
// looked at after every row.
bool read_gif(std::string_view bytes, Read& r) {
  MemoryReader reader{reinterpret_cast<const GifByteType*>(bytes.data()), bytes.size()};
  int error = 0;
  File file{DGifOpen(&reader, read_memory, &error)};
  GifFileType* gif = file.gif;
  if (!gif) return false;
  int transparent = -1;
  if (!seek_first_image(gif, transparent)) return false;

  const GifImageDesc& desc = gif->Image;
  const ColorMapObject* palette = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  const auto canvas = canvas_of(gif);
  if (!palette || !canvas) return false;
  if (!within_pixels(r, "GIF", *canvas)) return false;
  const auto frame_w = static_cast<std::uint32_t>(desc.Width);
  const auto frame_h = static_cast<std::uint32_t>(desc.Height);
  const auto left = static_cast<std::uint32_t>(desc.Left);
  const auto top = static_cast<std::uint32_t>(desc.Top);
  const std::uint32_t width = canvas->width;
  const std::uint32_t height = canvas->height;
  const bool covers = left == 0 && top == 0 && frame_w == width && frame_h == height;
  const unsigned channels = (transparent >= 0 || !covers) ? 4 : 3;
  const RowFormat rows{*canvas, channels, 8};
  // The frame's line of indices, a row of the screen and a blank one.
  const std::size_t codec = frame_w + 2 * rows.row_bytes();

  std::vector<GifPixelType> line(frame_w);
  // The screen's row: the frame's pixels from `left`, transparent black around.
  std::vector<std::uint8_t> row(rows.row_bytes(), 0);
  std::uint8_t* const frame_px = row.data() + std::size_t{left} * channels;
  auto read_line = [&] {
    if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return false;
    std::uint8_t* d = frame_px;
    for (std::uint32_t x = 0; x < frame_w; ++x, d += channels) {
      const int index = line[x];
      if (index == transparent) {
        std::memset(d, 0, channels);
        continue;
      }
      if (index < palette->ColorCount) {
        const GifColorType& c = palette->Colors[index];
        d[0] = c.Red;
        d[1] = c.Green;
        d[2] = c.Blue;
      } else {
        d[0] = d[1] = d[2] = 0;
      }
      if (channels == 4) d[3] = 255;
    }
    return true;
  };

  r.cost.interlaced = desc.Interlace;
  if (desc.Interlace) {
    Scatter scatter(r, rows);
    if (!scatter.begin("GIF", *canvas, codec)) return false;
    static constexpr std::uint32_t kStart[] = {0, 4, 2, 1};
    static constexpr std::uint32_t kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (std::uint32_t y = kStart[pass]; y < frame_h; y += kStep[pass]) {
        if (!read_line()) return false;
        scatter.put(top + y, left, 1, frame_w, frame_px);
        if (r.meter.exceeded(rows.row_bytes())) return false;
      }
    scatter.finish();
    return true;
  }
  if (!judge(r, "GIF", *canvas, rows, codec + r.sink.holds(rows))) return false;
  const std::vector<std::uint8_t> blank(rows.row_bytes(), 0);
  r.sink.start(rows);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (y < top || y >= top + frame_h) {
      r.sink.row(blank.data());
      continue;
    }
    if (!read_line()) return false;
    r.sink.row(row.data());
    if (r.meter.exceeded(rows.row_bytes())) return false;
  }
  r.sink.end();
  return true;
}

}  // namespace vq::image::codec
