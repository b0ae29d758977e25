// Decoding row by row: the readers' common judgement, and the two sinks every
// whole or fitted decode goes through.
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/image_codecs.hpp"

namespace vq::image {

// Replays a finished picture through the sink's own start, row and end, so a sink that only
// handles rows can take one too. The offset y * n counts samples, not bytes, as the pointers are
// typed by depth.
void RowSink::whole(Image picture) {
  start({{picture.width, picture.height}, picture.channels, picture.depth});
  const std::size_t n = std::size_t{picture.width} * picture.channels;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    if (picture.depth == 16) row(picture.samples16.get() + y * n);
    else row(picture.samples8.get() + y * n);
  }
  end();
}

namespace {

// The gate that judge asks on this thread; null outside any DecodeMemoryScope, and then no shared
// bound applies.
thread_local DecodeMemoryGate* t_gate = nullptr;

}  // namespace

// The gate in force before is kept and put back by the destructor, so scopes can nest. They must
// end on the thread that made them, in reverse order.
DecodeMemoryScope::DecodeMemoryScope(DecodeMemoryGate& gate) : before_(std::exchange(t_gate, &gate)) {}
DecodeMemoryScope::~DecodeMemoryScope() { t_gate = before_; }

// Matches by prefix because judge appends details in brackets after the cause. Text that matches
// no entry, empty text included, counts as damaged.
Refusal refusal_of(std::string_view fault) {
  static constexpr std::pair<std::string_view, Refusal> kCauses[] = {
      {kPictureUnsupported, Refusal::unsupported}, {kPictureTooLarge, Refusal::too_many_pixels},
      {kPictureShapeRefused, Refusal::too_large},  {kStillOverBudget, Refusal::over_budget},
      {kStillStopped, Refusal::stopped},           {kDecodeMemoryBusy, Refusal::memory_busy},
  };
  for (const auto& [text, cause] : kCauses)
    if (fault.starts_with(text)) return cause;
  return Refusal::damaged;
}

// Drops the details of a fault and returns one of the fixed texts, so the result does not depend
// on how long fault lives.
std::string_view cause_text(std::string_view fault) {
  switch (refusal_of(fault)) {
    case Refusal::unsupported: return kPictureUnsupported;
    case Refusal::damaged: return kPictureDamaged;
    case Refusal::too_many_pixels: return kPictureTooLarge;
    case Refusal::too_large: return kPictureShapeRefused;
    case Refusal::over_budget: return kStillOverBudget;
    case Refusal::stopped: return kStillStopped;
    case Refusal::memory_busy: break;
  }
  return kDecodeMemoryBusy;
}

// Like cause_text, but the caller's own wording stands in for both unsupported and damaged
// pictures.
std::string refusal_text(std::string_view fault, std::string_view undecodable) {
  switch (refusal_of(fault)) {
    case Refusal::too_many_pixels: return std::string(kPictureTooLarge);
    case Refusal::too_large: return std::string(kPictureShapeRefused);
    case Refusal::over_budget: return std::string(kStillOverBudget);
    case Refusal::stopped: return std::string(kStillStopped);
    case Refusal::memory_busy: return std::string(kDecodeMemoryBusy);
    case Refusal::unsupported:
    case Refusal::damaged: break;
  }
  return std::string(undecodable);
}

namespace codec {

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kUncounted = 2 * kMiB;

}  // namespace

// Multiplies in 64 bits, so two large 32-bit sides cannot wrap round to a small product. A zero
// side is refused as well.
bool within_pixels(Read& r, std::string_view name, Size declared) {
  if (declared.width > 0 && declared.height > 0 && std::uint64_t{declared.width} * declared.height <= kMaxPixels)
    return true;
  r.fault = fmt::format("{} ({} {}×{}픽셀)", kPictureTooLarge, name, declared.width, declared.height);
  return false;
}

// The gate every reader's memory figure passes before decoding: pixel count, then row length, then
// this decode's limit, then the share of all decodes. False means the reader must stop, either
// with r.fault set or, for a probe, with r.probed set.
bool judge(Read& r, std::string_view name, Size declared, const RowFormat& rows, std::size_t held) {
  if (!within_pixels(r, name, declared)) return false;
  // Besides what is counted: the codec's state and the allocator's slack.
  held += kUncounted;
  r.cost.size = declared;
  r.cost.pixels = std::uint64_t{declared.width} * declared.height;
  // A reader may have set its own row count beforehand; only zero is replaced by the declared
  // height.
  if (r.cost.rows == 0) r.cost.rows = declared.height;
  r.cost.row_bytes = rows.row_bytes();
  r.cost.bytes = held;
  // The cost is filled in by now and the later bounds are not yet tested, so a probe also learns
  // the cost of a picture that a real decode would refuse for memory. It takes nothing from the
  // gate.
  if (r.options.probe) {
    r.probed = true;
    return false;
  }
  if (rows.row_bytes() > kMaxRowBytes) {
    r.fault = fmt::format("{} ({} {}×{}픽셀: 한 줄에 {}바이트 필요, 최대 {}바이트)", kPictureShapeRefused, name,
                          declared.width, declared.height, rows.row_bytes(), kMaxRowBytes);
    return false;
  }
  if (held > r.options.limit) {
    // The need is rounded up: one byte over a 64 MiB limit reads as 65 MiB needed, not 64 of 64.
    r.fault = fmt::format("{} ({} {}×{}픽셀: 메모리 {}MiB 필요, 최대 {}MiB)", kPictureShapeRefused, name,
                          declared.width, declared.height, (held + kMiB - 1) / kMiB, r.options.limit / kMiB);
    return false;
  }
  // Within its own bound: now its share of what all decodes hold.
  if (t_gate && !t_gate->take(held)) {
    r.fault = std::string(kDecodeMemoryBusy);
    return false;
  }
  return true;
}

// A sink that keeps the picture whole already counts it in holds; for any other, the codec's whole
// image stands beside what the sink holds.
std::size_t whole_with_sink(const RowSink& sink, const RowFormat& rows) {
  return sink.keeps_whole(rows) ? sink.holds(rows) : rows.image_bytes() + sink.holds(rows);
}

// Picks the cheaper way to take pixels out of order. Scattered sums cost 8 bytes per output sample
// besides the result, so they win for a strong reduction and lose when the picture hardly shrinks.
// Judging comes before any allocation, and put and finish follow the choice made here.
bool Scatter::begin(std::string_view name, Size declared, std::size_t codec) {
  const std::size_t whole = whole_with_sink(r_.sink, rows_);
  const auto scattered = r_.sink.holds_scattered(rows_);
  scattered_ = scattered && *scattered < whole;
  if (!judge(r_, name, declared, rows_, codec + (scattered_ ? *scattered : whole))) return false;
  if (scattered_) {
    r_.sink.start_scattered(rows_);
  } else {
    whole_ = Image::allocate(rows_.size.width, rows_.size.height, static_cast<std::uint8_t>(rows_.channels),
                             static_cast<std::uint8_t>(rows_.depth));
    // What no pixel covers (a GIF's screen around its frame) is transparent black.
    std::memset(whole_.depth == 16 ? static_cast<void*>(whole_.samples16.get()) : whole_.samples8.get(), 0,
                rows_.image_bytes());
  }
  return true;
}

// In the whole image a repeated pixel overwrites the earlier one, while a summing sink would add
// it again, so each pixel should be sent once. The step must not be 0.
void Scatter::put(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count, const void* px) {
  if (scattered_) return r_.sink.pixels(y, x0, step, count, px);
  const std::uint32_t width = rows_.size.width;
  if (y >= rows_.size.height || x0 >= width) return;
  const std::size_t size = std::size_t{rows_.channels} * (rows_.depth / 8);
  auto* base = whole_.depth == 16 ? reinterpret_cast<std::uint8_t*>(whole_.samples16.get()) : whole_.samples8.get();
  std::uint8_t* at = base + (std::size_t{y} * width + x0) * size;
  const auto* from = static_cast<const std::uint8_t*>(px);
  // Keeps only columns inside the row: width 10, x0 4 and step 8 give (10 - 4 + 7) / 8 = 1, just
  // column 4.
  count = std::min<std::uint32_t>(count, (width - x0 + step - 1) / step);
  if (step == 1) {
    std::memcpy(at, from, std::size_t{count} * size);
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i, at += step * size, from += size) std::memcpy(at, from, size);
}

// Called once after the last put; the whole image is moved out to the sink.
void Scatter::finish() {
  if (scattered_) r_.sink.end();
  else r_.sink.whole(std::move(whole_));
}

}  // namespace codec

namespace reduce {

void WholeSink::start(const RowFormat& f) {
  image_ = Image::allocate(f.size.width, f.size.height, static_cast<std::uint8_t>(f.channels),
                           static_cast<std::uint8_t>(f.depth));
  row_bytes_ = f.row_bytes();
  // at_ is a byte cursor that row moves on by row_bytes_ without a bound check, so start must come
  // first and no more rows than the declared height may follow.
  at_ = image_.depth == 16 ? reinterpret_cast<std::uint8_t*>(image_.samples16.get()) : image_.samples8.get();
}

void WholeSink::row(const void* samples) {
  std::memcpy(at_, samples, row_bytes_);
  at_ += row_bytes_;
}

Image WholeSink::take() {
  orient(image_, orientation_);
  return std::move(image_);
}

// The turn upright happens after fitting, so its cost is reckoned on the fitted size, not the
// source's.
std::size_t FitSink::holds(const RowFormat& f) const {
  const Size to = fit(f.size);
  return to == f.size ? whole_.holds(f)
                      : RowReducer::holds(to, f.channels, f.depth) + orient_holds(std::uint64_t{to.width} * to.height);
}

// Sets up either whole_ or rows_, and row later tells them apart by whether rows_ has a value. The
// depth is remembered because samples arrive as untyped pointers.
void FitSink::start(const RowFormat& f) {
  depth_ = f.depth;
  if (fit(f.size) == f.size) whole_.start(f);
  else rows_.emplace(f.size, fit(f.size), f.channels, f.depth);
}

void FitSink::row(const void* samples) {
  if (!rows_) whole_.row(samples);
  else if (depth_ == 16) rows_->add(static_cast<const std::uint16_t*>(samples));
  else rows_->add(static_cast<const std::uint8_t*>(samples));
}

void FitSink::whole(Image picture) {
  const Size size{picture.width, picture.height};
  // The qualified call in the other branch replays the picture through this class's start and row,
  // and so through the reducer; an unqualified one would call itself forever.
  if (fit(size) == size) whole_.whole(std::move(picture));
  else RowSink::whole(std::move(picture));
}

// Gives a figure even for a picture that already fits. Its sums then cost more than the picture
// itself, so Scatter::begin chooses the whole image.
std::optional<std::size_t> FitSink::holds_scattered(const RowFormat& f) const {
  const Size to = fit(f.size);
  return PixelReducer::holds(to, f.channels, f.depth) + orient_holds(std::uint64_t{to.width} * to.height);
}

void FitSink::start_scattered(const RowFormat& f) {
  depth_ = f.depth;
  pixels_.emplace(f.size, fit(f.size), f.channels, f.depth);
}

void FitSink::pixels(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count, const void* px) {
  if (depth_ == 16) pixels_->add(y, x0, step, count, static_cast<const std::uint16_t*>(px));
  else pixels_->add(y, x0, step, count, static_cast<const std::uint8_t*>(px));
}

Image FitSink::take() {
  // whole_ was given the same orientation and turns the picture itself; going on to orient below
  // would turn it twice.
  if (!rows_ && !pixels_) return whole_.take();
  Image out = rows_ ? rows_->take() : pixels_->take();
  orient(out, orientation_);
  return out;
}

}  // namespace reduce

namespace {

// Indexed by the value of Format, so the order here has to follow the enumerators.
constexpr const char* kFormatNames[] = {"PNG", "JPEG", "GIF", "WebP", "BMP"};
constexpr std::size_t kTrimAfter = std::size_t{16} << 20;

}  // namespace

// Sniffs the format, runs its reader into the sink and settles on one reason for failure. On
// success the sink holds the picture, and the caller takes it from there.
bool decode_rows(std::string_view bytes, RowSink& sink, const DecodeOptions& options, std::string* fault) {
  std::string why;
  const auto format = sniff_format(bytes);
  reduce::Meter meter(options.budget);
  bool read = false;
  std::size_t held_bytes = 0;
  if (!format) {
    why = kPictureUnsupported;
  } else if (!meter.exceeded()) {
    codec::Read r{sink, options, meter, why};
    r.cost.format = *format;
    switch (*format) {
      case Format::png: read = codec::read_png(bytes, r); break;
      case Format::jpeg: read = codec::read_jpeg(bytes, r); break;
      case Format::gif: read = codec::read_gif(bytes, r); break;
      case Format::webp: read = codec::read_webp(bytes, r); break;
      case Format::bmp: read = codec::read_bmp(bytes, r); break;
    }
    if (r.probed) {
      *options.probe = r.cost;
      // A probe returns false like a refusal, but with the fault cleared and the cost written to
      // options.probe.
      if (fault) fault->clear();
      return false;
    }
    // Stays 0 when the reader gave up before judge reached its memory figure.
    held_bytes = r.cost.bytes;
  }
  // What a large decode freed goes back to the system at once: kept by the
  // allocator of this thread, it would be memory no other thread's decode
  // could use, past what the decodes share.
  if (held_bytes >= kTrimAfter && why != kDecodeMemoryBusy) ::malloc_trim(0);
  if (read) return true;
  // The meter's reason goes before the reader's, since a read cut short could otherwise be
  // reported as a damaged picture. The next branch may use *format because an unknown format has
  // already set why.
  if (!meter.why().empty()) why = meter.why();
  else if (why.empty()) why = fmt::format("{} ({})", kPictureDamaged, kFormatNames[static_cast<int>(*format)]);
  if (fault) *fault = std::move(why);
  return false;
}

std::optional<Image> decode(std::string_view bytes, const DecodeOptions& options, std::string* fault) {
  reduce::WholeSink sink(read_orientation(bytes));
  if (!decode_rows(bytes, sink, options, fault)) return std::nullopt;
  return sink.take();
}

std::optional<Image> decode(std::string_view bytes, std::size_t limit) {
  DecodeOptions options;
  options.limit = limit;
  return decode(bytes, options);
}

std::optional<Image> decode_explained(std::string_view bytes, std::string* fault, std::size_t limit) {
  DecodeOptions options;
  options.limit = limit;
  return decode(bytes, options, fault);
}

namespace {

// The options of a decode fitted into a max_side square.
DecodeOptions fitted_options(std::string_view bytes, std::uint32_t max_side, bool scale_jpeg) {
  DecodeOptions options;
  options.scale_jpeg = scale_jpeg;
  // When no size can be read, fit keeps its default and decode_rows is left to report what is
  // wrong.
  if (const auto declared = read_size(bytes)) options.fit = fitted_size(declared->width, declared->height, max_side);
  return options;
}

}  // namespace

std::optional<Image> decode_fitted(std::string_view bytes, std::uint32_t max_side, std::string* fault,
                                   std::size_t limit, const StillBudget& budget, bool scale_jpeg) {
  // Here 0 is raised to 1, whereas predict_cost takes a max_side of 0 to mean the whole picture.
  max_side = std::max<std::uint32_t>(max_side, 1);
  DecodeOptions options = fitted_options(bytes, max_side, scale_jpeg);
  options.limit = limit;
  options.budget = budget;
  reduce::FitSink sink(max_side, read_orientation(bytes));
  if (!decode_rows(bytes, sink, options, fault)) return std::nullopt;
  return sink.take();
}

// Runs the real readers in probe mode, so the estimate comes from the same judge as an actual
// decode, and the head of the file can be enough.
std::optional<DecodeCost> predict_cost(std::string_view head, const DecodeAim& aim, std::string* fault) {
  DecodeCost cost;
  cost.rows = 0;
  DecodeOptions options;
  std::optional<reduce::FitSink> fitted;
  reduce::WholeSink whole;
  RowSink* sink = &whole;
  if (aim.max_side > 0) {
    options = fitted_options(head, aim.max_side, aim.scale_jpeg);
    // No orientation is passed, which leaves the figure unchanged: holds counts the turn whatever
    // the orientation.
    sink = &fitted.emplace(aim.max_side);
  }
  options.probe = &cost;
  std::string why;
  decode_rows(head, *sink, options, &why);
  // judge adds 2 MiB before storing bytes, so a cost that was really filled in is not 0; zero
  // means the reader never got that far.
  if (cost.bytes == 0) {
    if (fault) *fault = why.empty() ? "picture header not within the bytes given" : why;
    return std::nullopt;
  }
  return cost;
}

}  // namespace vq::image
