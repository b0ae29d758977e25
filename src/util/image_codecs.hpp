#pragma once
// The per-format readers behind image::decode_rows. Each reads the header,
// says what its rows will be, and judges its shape (see `judge`) before it
// allocates anything of the picture's size; the size_* readers give the
// header's size without decoding any pixel.
#include <optional>
#include <string>
#include <string_view>

#include "util/image.hpp"
#include "util/image_reduce.hpp"

namespace vq::image::codec {

// What a reader works with; its fault is set when it refuses.
struct Read {
  RowSink& sink;
  const DecodeOptions& options;
  reduce::Meter& meter;
  std::string& fault;
  // The shape a reader finds (its form; `judge` adds the size and what the
  // decode holds), and whether a probe ended the decode at its judgement.
  DecodeCost cost{};
  bool probed = false;
};

// Whether the declared picture is within kMaxPixels (else the fault says so).
// Asked first: what a decode would hold is counted only for pictures within.
bool within_pixels(Read& r, std::string_view name, Size declared);

// Whether a decode may go on: the declared picture within kMaxPixels, its
// rows within kMaxRowBytes and `held` (all the decode would hold, the
// codec's buffers and the sink's) within the limit. Else false, with the
// fault saying which. A probe's decode ends here, its cost recorded.
bool judge(Read& r, std::string_view name, Size declared, const RowFormat& rows, std::size_t held);

// What a decode that holds the picture whole holds with its sink.
std::size_t whole_with_sink(const RowSink& sink, const RowFormat& rows);

// The pixels of an interlaced form, which come out of order: handed to the
// sink as they come when it takes them so for less, else gathered into the
// whole picture and handed on at the end.
class Scatter {
 public:
  Scatter(Read& r, const RowFormat& rows) : r_(r), rows_(rows) {}
  // Chooses, and judges the choice with the codec's own `codec` bytes.
  bool begin(std::string_view name, Size declared, std::size_t codec);
  void put(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count, const void* px);
  void finish();

 private:
  Read& r_;
  RowFormat rows_;
  bool scattered_ = false;
  Image whole_;
};

bool read_png(std::string_view bytes, Read& r);
bool read_jpeg(std::string_view bytes, Read& r);
bool read_gif(std::string_view bytes, Read& r);
bool read_webp(std::string_view bytes, Read& r);
bool read_bmp(std::string_view bytes, Read& r);

// Progressive JPEG scans decoded at most (more is a known way to burn CPU).
inline constexpr int kMaxJpegScans = 500;

std::optional<Size> size_png(std::string_view bytes);
std::optional<Size> size_jpeg(std::string_view bytes);
std::optional<Size> size_gif(std::string_view bytes);
std::optional<Size> size_webp(std::string_view bytes);
std::optional<Size> size_bmp(std::string_view bytes);

}  // namespace vq::image::codec
