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

std::optional<Image> decode_gif(std::string_view bytes, std::size_t limit) {
  MemoryReader reader{reinterpret_cast<const GifByteType*>(bytes.data()), bytes.size()};
  int error = 0;
  File file{DGifOpen(&reader, read_memory, &error)};
  GifFileType* gif = file.gif;
  if (!gif) return std::nullopt;
  int transparent = -1;
  if (!seek_first_image(gif, transparent)) return std::nullopt;

  const GifImageDesc& desc = gif->Image;
  const ColorMapObject* palette = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  const auto canvas = canvas_of(gif);
  if (!palette || !canvas) return std::nullopt;
  const auto frame_w = static_cast<std::uint32_t>(desc.Width);
  const auto frame_h = static_cast<std::uint32_t>(desc.Height);
  const auto left = static_cast<std::uint32_t>(desc.Left);
  const auto top = static_cast<std::uint32_t>(desc.Top);
  const std::uint32_t width = canvas->width;
  const std::uint32_t height = canvas->height;
  const bool covers = left == 0 && top == 0 && frame_w == width && frame_h == height;
  const std::uint8_t channels = (transparent >= 0 || !covers) ? 4 : 3;
  if (!fits_limit(width, height, channels, 8, limit)) return std::nullopt;

  Image img = Image::allocate(width, height, channels, 8);
  if (!covers) std::memset(img.samples8.get(), 0, img.sample_count());
  std::vector<GifPixelType> line(frame_w);
  auto put_row = [&](std::uint32_t y) {
    std::uint8_t* d = img.samples8.get() + ((std::size_t{top} + y) * width + left) * channels;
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
  };
  if (desc.Interlace) {
    static constexpr std::uint32_t kStart[] = {0, 4, 2, 1};
    static constexpr std::uint32_t kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (std::uint32_t y = kStart[pass]; y < frame_h; y += kStep[pass]) {
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return std::nullopt;
        put_row(y);
      }
  } else {
    for (std::uint32_t y = 0; y < frame_h; ++y) {
      if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return std::nullopt;
      put_row(y);
    }
  }
  return img;
}

}  // namespace vq::image::codec
