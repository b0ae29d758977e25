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
  bool too_many_scans = false;
  // One decoded row, and its RGB form for CMYK; sized once the header is read.
  std::vector<std::uint8_t> row;
  std::vector<std::uint8_t> rgb;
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
  // A step is a row of blocks of one pass: told as its samples.
  const std::size_t step = std::size_t{d->image_width} * static_cast<std::size_t>(d->num_components) * DCTSIZE *
                           static_cast<std::size_t>(std::max(d->max_v_samp_factor, 1));
  if (r.meter->exceeded(step)) std::longjmp(r.jump, 1);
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

// What libjpeg holds to decode: a file of several scans (progressive, or one
// component a scan) keeps every coefficient of the picture until the last
// scan, 128 bytes a block at full scale whatever the output scale; and a few
// rows of blocks per component in any case.
std::size_t codec_bytes(const jpeg_decompress_struct& info) {
  const bool scans = info.progressive_mode || info.comps_in_scan < info.num_components;
  std::size_t bytes = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& comp = info.comp_info[c];
    auto up = [](std::size_t v, std::size_t m) { return m ? (v + m - 1) / m * m : v; };
    const std::size_t wide = up(comp.width_in_blocks, static_cast<std::size_t>(comp.h_samp_factor));
    if (scans) bytes += wide * up(comp.height_in_blocks, static_cast<std::size_t>(comp.v_samp_factor)) * sizeof(JBLOCK);
    bytes += wide * DCTSIZE * DCTSIZE * static_cast<std::size_t>(std::max(comp.v_samp_factor, 1)) * 4;
  }
  return bytes;
}

// Reads the JPEG into the sink, at the scale that covers options.fit when
// scale_jpeg asks for one.
[[gnu::noinline]] bool read_jpeg_rows(JpegRead& jr, std::string_view bytes, Read& r) {
  if (setjmp(jr.jump)) return false;
  jpeg_create_decompress(&jr.info);
  jr.info.client_data = &jr;
  // libjpeg's own large buffers (a progressive file's coefficients) within the limit.
  jr.info.mem->max_memory_to_use = static_cast<long>(std::min<std::size_t>(r.options.limit, LONG_MAX));
  jpeg_mem_src(&jr.info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&jr.info, TRUE);
  const std::uint32_t width = jr.info.image_width, height = jr.info.image_height;
  if (!within_pixels(r, "JPEG", {width, height})) return false;
  unsigned channels = 3;
  const bool cmyk = jr.info.jpeg_color_space == JCS_CMYK || jr.info.jpeg_color_space == JCS_YCCK;
  if (jr.info.jpeg_color_space == JCS_GRAYSCALE) {
    jr.info.out_color_space = JCS_GRAYSCALE;
    channels = 1;
  } else if (cmyk) {
    jr.info.out_color_space = JCS_CMYK;
    channels = 4;
  } else {
    jr.info.out_color_space = JCS_RGB;
  }
  jr.info.scale_num = static_cast<unsigned>(scale_eighths(width, height, r.options.scale_jpeg ? r.options.fit : Size{}));
  jr.info.scale_denom = 8;
  jpeg_calc_output_dimensions(&jr.info);
  const std::uint32_t out_w = jr.info.output_width, out_h = jr.info.output_height;
  const RowFormat rows{{out_w, out_h}, cmyk ? 3u : channels, 8};
  const std::size_t own = std::size_t{out_w} * channels + (cmyk ? std::size_t{out_w} * 3 : 0);
  r.cost.progressive = jr.info.progressive_mode || jr.info.comps_in_scan < jr.info.num_components;
  r.cost.rows = out_h;
  if (!judge(r, "JPEG", {width, height}, rows, codec_bytes(jr.info) + own + r.sink.holds(rows))) return false;
  jr.info.progress = &jr.progress;
  jpeg_start_decompress(&jr.info);
  if (jr.info.output_width != out_w || jr.info.output_height != out_h) return false;

  jr.row.resize(std::size_t{out_w} * channels);
  if (cmyk) jr.rgb.resize(std::size_t{out_w} * 3);
  r.sink.start(rows);
  while (jr.info.output_scanline < out_h) {
    JSAMPROW into = jr.row.data();
    if (jpeg_read_scanlines(&jr.info, &into, 1) != 1) return false;
    if (cmyk) {
      cmyk_row_to_rgb(into, jr.rgb.data(), out_w);
      r.sink.row(jr.rgb.data());
    } else {
      r.sink.row(into);
    }
    if (r.meter.exceeded(rows.row_bytes())) return false;
  }
  jpeg_finish_decompress(&jr.info);
  // A warning is kept only when it leaves every pixel decoded.
  if (jr.warned && !only_harmless_warnings(jr.warning)) return false;
  r.sink.end();
  return true;
}

}  // namespace

bool read_jpeg(std::string_view bytes, Read& r) {
  auto jr = std::make_unique<JpegRead>();
  jr->info.err = jpeg_std_error(&jr->errors);
  jr->errors.error_exit = jpeg_fail;
  jr->errors.emit_message = jpeg_message;
  jr->errors.output_message = jpeg_quiet;
  jr->progress.progress_monitor = jpeg_progress;
  jr->info.client_data = jr.get();
  jr->meter = &r.meter;
  const bool read = read_jpeg_rows(*jr, bytes, r);
  jpeg_destroy_decompress(&jr->info);
  if (!read && jr->too_many_scans)
    r.fault = std::string(kPictureDamaged) + " (JPEG 스캔 " + std::to_string(kMaxJpegScans) + "개 초과)";
  return read;
}

}  // namespace vq::image::codec
