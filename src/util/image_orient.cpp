// Orientation from a photo's Exif data (a JPEG's APP1 segment, a PNG's eXIf
// chunk, a WebP's EXIF chunk), the rows turned upright in place, and the
// small JPEG a camera keeps in the same data.
#include <algorithm>
#include <cstring>
#include <vector>

#include "util/image.hpp"

namespace vq::image {

namespace {

using namespace std::string_view_literals;

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kThumbnailOffsetTag = 0x0201;
constexpr std::uint16_t kThumbnailLengthTag = 0x0202;
constexpr std::string_view kExifPrefix{"Exif\0\0", 6};

std::uint32_t be(std::string_view b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::uint32_t le(std::string_view b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// A TIFF structure as Exif keeps it: its header's byte order, its first
// directory (IFD0) and the one after it (IFD1, the thumbnail's).
class Tiff {
 public:
  explicit Tiff(std::string_view data) : d_(data) {
    if (d_.size() < 8) return;
    if (d_.starts_with("II*\0"sv)) little_ = true;
    else if (!d_.starts_with("MM\0*"sv)) return;
    valid_ = true;
  }

  std::uint32_t u16(std::size_t at) const { return little_ ? le(d_, at, 2) : be(d_, at, 2); }
  std::uint32_t u32(std::size_t at) const { return little_ ? le(d_, at, 4) : be(d_, at, 4); }

  // The directory at `offset`: its entries' start and count; nothing past the data.
  bool directory(std::uint32_t offset, std::size_t& first, std::uint32_t& count) const {
    if (!valid_ || offset < 8 || std::size_t{offset} + 2 > d_.size()) return false;
    count = u16(offset);
    first = std::size_t{offset} + 2;
    return first + std::size_t{count} * 12 + 4 <= d_.size();
  }

  // A SHORT or LONG value of one entry with a count of one.
  std::optional<std::uint32_t> value(std::size_t entry) const {
    const std::uint32_t type = u16(entry + 2), count = u32(entry + 4);
    if (count != 1) return std::nullopt;
    if (type == 3) return u16(entry + 8);
    if (type == 4) return u32(entry + 8);
    return std::nullopt;
  }

  std::optional<std::uint32_t> find(std::uint32_t ifd, std::uint16_t tag) const {
    std::size_t first = 0;
    std::uint32_t count = 0;
    if (!directory(ifd, first, count)) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i)
      if (u16(first + i * 12) == tag) return value(first + i * 12);
    return std::nullopt;
  }

  std::uint32_t ifd0() const { return valid_ ? u32(4) : 0; }
  std::uint32_t next(std::uint32_t ifd) const {
    std::size_t first = 0;
    std::uint32_t count = 0;
    if (!directory(ifd, first, count)) return 0;
    return u32(first + std::size_t{count} * 12);
  }

  std::string_view data() const { return d_; }

 private:
  std::string_view d_;
  bool little_ = false;
  bool valid_ = false;
};

// The Exif TIFF data of a JPEG: the first APP1 segment that begins "Exif".
std::string_view jpeg_exif(std::string_view b) {
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return {};
    const auto marker = static_cast<unsigned char>(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return {};  // the first scan, or the end: no Exif before them
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    const std::size_t length = be(b, at + 2, 2);
    if (length < 2 || at + 2 + length > b.size()) return {};
    const std::string_view body = b.substr(at + 4, length - 2);
    if (marker == 0xE1 && body.starts_with(kExifPrefix)) return body.substr(kExifPrefix.size());
    at += 2 + length;
  }
  return {};
}

// The eXIf chunk of a PNG, wherever it stands.
std::string_view png_exif(std::string_view b) {
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::size_t length = be(b, at, 4);
    if (length > b.size() - at - 12) return {};
    const std::string_view type = b.substr(at + 4, 4);
    if (type == "eXIf") return b.substr(at + 8, length);
    if (type == "IEND") return {};
    at += 12 + length;
  }
  return {};
}

// The EXIF chunk of an extended WebP (some writers keep the JPEG's "Exif"
// prefix in it).
std::string_view webp_exif(std::string_view b) {
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::size_t length = le(b, at + 4, 4);
    if (length > b.size() - at - 8) return {};
    const std::string_view type = b.substr(at, 4);
    if (type == "EXIF") {
      std::string_view body = b.substr(at + 8, length);
      if (body.starts_with(kExifPrefix)) body.remove_prefix(kExifPrefix.size());
      return body;
    }
    at += 8 + length + (length & 1);
  }
  return {};
}

std::string_view exif_of(std::string_view bytes) {
  switch (sniff_format(bytes).value_or(Format::bmp)) {
    case Format::jpeg: return jpeg_exif(bytes);
    case Format::png: return png_exif(bytes);
    case Format::webp: return webp_exif(bytes);
    case Format::gif:
    case Format::bmp: break;
  }
  return {};
}

// Pixels of `size` bytes, moved as a unit.
struct Pixel {
  std::uint8_t b[8];
};

class Pixels {
 public:
  explicit Pixels(Image& img)
      : base_(img.depth == 16 ? reinterpret_cast<std::uint8_t*>(img.samples16.get()) : img.samples8.get()),
        size_(std::size_t{img.channels} * (img.depth / 8)) {}
  std::uint8_t* at(std::size_t i) const { return base_ + i * size_; }
  void swap(std::size_t i, std::size_t j) const {
    Pixel t;
    std::memcpy(t.b, at(i), size_);
    std::memcpy(at(i), at(j), size_);
    std::memcpy(at(j), t.b, size_);
  }
  void load(std::size_t i, Pixel& p) const { std::memcpy(p.b, at(i), size_); }
  void exchange(std::size_t i, Pixel& p) const {
    Pixel t;
    std::memcpy(t.b, at(i), size_);
    std::memcpy(at(i), p.b, size_);
    p = t;
  }

 private:
  std::uint8_t* base_;
  std::size_t size_;
};

void reverse_range(const Pixels& px, std::size_t first, std::size_t last) {
  while (first + 1 < last) px.swap(first++, --last);
}

void mirror_rows(Image& img) {
  const Pixels px(img);
  for (std::uint32_t y = 0; y < img.height; ++y)
    reverse_range(px, std::size_t{y} * img.width, std::size_t{y + 1} * img.width);
}

void mirror_columns(Image& img) {
  const Pixels px(img);
  for (std::uint32_t top = 0, bottom = img.height; top + 1 < bottom; ++top) {
    --bottom;
    for (std::uint32_t x = 0; x < img.width; ++x)
      px.swap(std::size_t{top} * img.width + x, std::size_t{bottom} * img.width + x);
  }
}

// The transpose in place: each cycle of the permutation followed once, a
// bit per pixel marking those already moved.
void transpose(Image& img) {
  const std::size_t w = img.width, h = img.height, n = w * h;
  const Pixels px(img);
  if (w == h) {
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = y + 1; x < w; ++x) px.swap(y * w + x, x * w + y);
  } else if (w > 1 && h > 1) {
    std::vector<bool> moved(n);
    for (std::size_t start = 0; start < n; ++start) {
      if (moved[start]) continue;
      Pixel carried;
      px.load(start, carried);
      std::size_t i = start;
      do {
        // The pixel at (x, y) goes to (y, x) of the picture h wide.
        const std::size_t to = (i % w) * h + i / w;
        px.exchange(to, carried);
        moved[to] = true;
        i = to;
      } while (i != start);
    }
  }
  std::swap(img.width, img.height);
}

}  // namespace

std::uint8_t read_orientation(std::string_view bytes) {
  const Tiff tiff(exif_of(bytes));
  const auto value = tiff.find(tiff.ifd0(), kOrientationTag);
  return value && *value >= 1 && *value <= 8 ? static_cast<std::uint8_t>(*value) : 1;
}

Size upright_size(Size stored, std::uint8_t orientation) {
  return orientation >= 5 && orientation <= 8 ? Size{stored.height, stored.width} : stored;
}

void orient(Image& img, std::uint8_t orientation) {
  if (orientation < 2 || orientation > 8 || img.width == 0 || img.height == 0) return;
  if (orientation >= 5) transpose(img);
  switch (orientation) {
    case 2:
    case 6: mirror_rows(img); break;
    case 3:
    case 7: {
      const Pixels px(img);
      reverse_range(px, 0, std::size_t{img.width} * img.height);
      break;
    }
    case 4:
    case 8: mirror_columns(img); break;
    default: break;
  }
}

std::optional<std::string> exif_thumbnail(std::string_view bytes) {
  if (sniff_format(bytes) != Format::jpeg) return std::nullopt;
  const Tiff tiff(jpeg_exif(bytes));
  const std::uint32_t ifd0 = tiff.ifd0();
  const std::uint32_t ifd1 = tiff.next(ifd0);
  if (ifd1 == 0 || ifd1 == ifd0) return std::nullopt;
  const auto offset = tiff.find(ifd1, kThumbnailOffsetTag), length = tiff.find(ifd1, kThumbnailLengthTag);
  const std::string_view data = tiff.data();
  if (!offset || !length || *offset > data.size() || *length > data.size() - *offset) return std::nullopt;
  const std::string_view jpeg = data.substr(*offset, *length);
  if (sniff_format(jpeg) != Format::jpeg) return std::nullopt;
  // The small picture is stored as the large one is: it is given the same
  // orientation, in an Exif segment of its own after its start marker.
  const std::uint8_t o = read_orientation(bytes);
  std::string out(jpeg.substr(0, 2));
  if (o != 1) {
    static constexpr char kSegment[] = {
        '\xFF', '\xE1', 0, 34, 'E', 'x', 'i', 'f', 0, 0,               // APP1, length 34, "Exif"
        'M', 'M', 0, '*', 0, 0, 0, 8,                                    // big-endian TIFF, IFD0 at 8
        0, 1,                                                            // one entry
        0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0,                        // orientation, SHORT, 1 value
        0, 0, 0, 0,                                                      // no IFD after it
    };
    std::string segment(kSegment, sizeof kSegment);
    segment[29] = static_cast<char>(o);
    out += segment;
  }
  out.append(jpeg.substr(2));
  return out;
}

}  // namespace vq::image
