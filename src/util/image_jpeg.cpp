// JPEG through libjpeg (TurboJPEG reads only the header): grey stays grey,
// colour becomes RGB, CMYK and YCCK (as Adobe writes them, inverted) become
// RGB. Rows are read one at a time, so a still is reduced as they come.
// jpeglib.h takes size_t and FILE as given.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/image_codecs.hpp"

namespace vq::image::codec {

namespace {

struct Handle {
  tjhandle h;
  explicit Handle(tjhandle h) : h(h) {}
  ~Handle() {
    if (h) tjDestroy(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// libjpeg decodes around damage with warnings, filling in grey where data is
// missing. A decode that warned is kept only when its first warning leaves
// every pixel decoded (stray bytes between markers are common in camera
// files); a cut-short file ("Premature end of JPEG file") or damaged entropy
// data is refused.
bool only_harmless_warnings(const char* message) {
  const std::string_view m = message ? message : "";
  static constexpr std::string_view kHarmless[] = {
      "Warning: unknown JFIF revision number",
      "Unknown Adobe color transform code",
      "Inconsistent progression sequence",
      "Invalid SOS parameters for sequential JPEG",
      "Corrupt JPEG data: bad ICC marker",
  };
  if (m.starts_with("Corrupt JPEG data: ") && m.find(" extraneous bytes before marker") != std::string_view::npos)
    return true;
  for (std::string_view h : kHarmless)
    if (m.starts_with(h)) return true;
  return false;
}

}  // namespace

std::optional<Size> size_jpeg(std::string_view bytes) {
  Handle tj(tjInitDecompress());
  if (!tj.h) return std::nullopt;
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned long>(bytes.size()), &width, &height, &subsamp, &colorspace) != 0)
    return std::nullopt;
  if (width <= 0 || height <= 0) return std::nullopt;
  return Size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

namespace {

// The smallest of libjpeg's scales (n/8, n = 1..8) whose output is at least
// `want` on both sides (zero sides: full size).
int scale_eighths(std::uint32_t width, std::uint32_t height, Size want) {
  if (want.width == 0 || want.height == 0) return 8;
  for (int n = 1; n < 8; ++n) {
    const std::uint64_t w = (std::uint64_t{width} * n + 7) / 8, h = (std::uint64_t{height} * n + 7) / 8;
    if (w >= want.width && h >= want.height) return n;
  }
  return 8;
}

// libjpeg's error manager: a fatal error jumps back, the first warning is
// kept (judged when the picture is read), and the progress hook ends a
// decode of too many scans or past its meter.
struct JpegRead {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  char warning[JMSG_LENGTH_MAX] = {};
  bool warned = false;
  reduce::Meter* meter = nullptr;
  unsigned ticks = 0;
  bool too_many_scans = false;
  // What the rows go to; made after the header is read.
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t> rgb;
  Image image;
  std::optional<reduce::RowReducer> reducer;
};

JpegRead& read_of(j_common_ptr c) { return *reinterpret_cast<JpegRead*>(c->client_data); }

[[noreturn]] void jpeg_fail(j_common_ptr c) { std::longjmp(read_of(c).jump, 1); }

void jpeg_message(j_common_ptr c, int level) {
  auto& r = read_of(c);
  if (level >= 0 || r.warned) return;  // trace messages, and warnings after the first
  r.warned = true;
  c->err->format_message(c, r.warning);
}

void jpeg_quiet(j_common_ptr) {}

void jpeg_progress(j_common_ptr c) {
  auto& r = read_of(c);
  const auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxJpegScans) {
    r.too_many_scans = true;
    std::longjmp(r.jump, 1);
  }
  // The meter's clock is read every few steps of the decoder.
  if (r.meter && (++r.ticks & 7) == 0 && r.meter->exceeded()) std::longjmp(r.jump, 1);
}

// One row of Adobe's (inverted) CMYK as RGB, as TurboJPEG's CMYK output was
// turned into RGB before.
void cmyk_row_to_rgb(const std::uint8_t* s, std::uint8_t* d, std::uint32_t width) {
  for (std::uint32_t i = 0; i < width; ++i, s += 4, d += 3) {
    const unsigned k = s[3];
    d[0] = static_cast<std::uint8_t>((s[0] * k + 127) / 255);
    d[1] = static_cast<std::uint8_t>((s[1] * k + 127) / 255);
    d[2] = static_cast<std::uint8_t>((s[2] * k + 127) / 255);
  }
}

// Reads the JPEG at the scale that covers `at_least`, whole (max_side 0) or
// reduced as its rows come to fit a max_side square.
[[gnu::noinline]] bool read_jpeg_rows(JpegRead& r, std::string_view bytes, std::size_t limit, Size at_least,
                                      std::uint32_t max_side) {
  if (setjmp(r.jump)) return false;
  jpeg_create_decompress(&r.info);
  r.info.client_data = &r;
  // libjpeg's own buffers (a progressive file's coefficients) within the limit.
  r.info.mem->max_memory_to_use = static_cast<long>(std::min<std::size_t>(limit, LONG_MAX));
  jpeg_mem_src(&r.info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&r.info, TRUE);
  const std::uint32_t width = r.info.image_width, height = r.info.image_height;
  unsigned channels = 3;
  const bool cmyk = r.info.jpeg_color_space == JCS_CMYK || r.info.jpeg_color_space == JCS_YCCK;
  if (r.info.jpeg_color_space == JCS_GRAYSCALE) {
    r.info.out_color_space = JCS_GRAYSCALE;
    channels = 1;
  } else if (cmyk) {
    r.info.out_color_space = JCS_CMYK;
    channels = 4;
  } else {
    r.info.out_color_space = JCS_RGB;
  }
  if (!fits_limit(width, height, channels, 8, limit)) return false;
  r.info.scale_num = static_cast<unsigned>(scale_eighths(width, height, at_least));
  r.info.scale_denom = 8;
  r.info.progress = &r.progress;
  jpeg_start_decompress(&r.info);

  const std::uint32_t out_w = r.info.output_width, out_h = r.info.output_height;
  const unsigned out_channels = cmyk ? 3 : channels;
  r.row.resize(std::size_t{out_w} * channels);
  if (cmyk) r.rgb.resize(std::size_t{out_w} * 3);
  std::uint8_t* whole = nullptr;
  if (max_side == 0) {
    r.image = Image::allocate(out_w, out_h, static_cast<std::uint8_t>(out_channels), 8);
    whole = r.image.samples8.get();
  } else {
    r.reducer.emplace(Size{out_w, out_h}, fitted_size(out_w, out_h, max_side), out_channels, 8);
  }
  const std::size_t out_row = std::size_t{out_w} * out_channels;
  while (r.info.output_scanline < out_h) {
    JSAMPROW into = (whole && !cmyk) ? whole + std::size_t{r.info.output_scanline} * out_row : r.row.data();
    const std::uint32_t y = r.info.output_scanline;
    if (jpeg_read_scanlines(&r.info, &into, 1) != 1) return false;
    const std::uint8_t* got = into;
    if (cmyk) {
      cmyk_row_to_rgb(into, whole ? whole + std::size_t{y} * out_row : r.rgb.data(), out_w);
      got = r.rgb.data();
    }
    if (r.reducer) r.reducer->add(got);
    if (r.meter && r.meter->exceeded()) return false;
  }
  jpeg_finish_decompress(&r.info);
  if (r.reducer) r.image = r.reducer->take();
  return true;
}

std::optional<Image> read_jpeg(std::string_view bytes, std::size_t limit, Size at_least, std::uint32_t max_side,
                               reduce::Meter* meter, std::string* fault) {
  auto r = std::make_unique<JpegRead>();
  r->info.err = jpeg_std_error(&r->errors);
  r->errors.error_exit = jpeg_fail;
  r->errors.emit_message = jpeg_message;
  r->errors.output_message = jpeg_quiet;
  r->progress.progress_monitor = jpeg_progress;
  r->info.client_data = r.get();
  r->meter = meter;
  const bool read = read_jpeg_rows(*r, bytes, limit, at_least, max_side);
  jpeg_destroy_decompress(&r->info);
  if (meter && !meter->why().empty()) {
    if (fault) *fault = meter->why();
    return std::nullopt;
  }
  if (!read) {
    if (fault && r->too_many_scans) *fault = "JPEG picture has more than " + std::to_string(kMaxJpegScans) + " scans";
    return std::nullopt;
  }
  // A warning is kept only when it leaves every pixel decoded.
  if (r->warned && !only_harmless_warnings(r->warning)) return std::nullopt;
  return std::move(r->image);
}

}  // namespace

std::optional<Image> decode_jpeg(std::string_view bytes, std::size_t limit, Size at_least) {
  return read_jpeg(bytes, limit, at_least, 0, nullptr, nullptr);
}

std::optional<Image> still_jpeg(std::string_view bytes, std::size_t limit, std::uint32_t max_side,
                                reduce::Meter& meter, std::string* fault, bool scaled) {
  max_side = std::max<std::uint32_t>(max_side, 1);
  const auto declared = size_jpeg(bytes);
  if (!declared) return std::nullopt;
  const Size at_least = scaled ? fitted_size(declared->width, declared->height, max_side) : Size{};
  return read_jpeg(bytes, limit, at_least, max_side, &meter, fault);
}

}  // namespace vq::image::codec
