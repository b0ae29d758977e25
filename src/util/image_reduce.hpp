#pragma once
// Area averaging while a picture is read, so a large picture never has to be
// held whole: rows taken top to bottom as they are decoded, or single pixels
// in any order (interlaced passes). Either holds sums sized by its output,
// never by the source's width or height, and gives exactly the samples
// `area_average` gives for the whole image: the same integer weights, summed
// and rounded the same way. And the meter that holds one decode to its CPU
// time and its asker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/image.hpp"

namespace vq::image::reduce {

// The source pixels an output pixel covers along one axis. Coordinates are
// scaled by the output size so every edge falls on an integer: output i
// covers [i·src, (i+1)·src), source pixel k covers [k·dst, (k+1)·dst). The
// weights of an output pixel add up to src.
struct Span {
  std::uint32_t first;
  std::uint32_t last;
  std::uint64_t w_first;  // weight of `first`
  std::uint64_t w_last;   // weight of `last` when last > first; the middle ones weigh dst
};
std::vector<Span> spans(std::uint32_t src, std::uint32_t dst);

// The outputs one source pixel falls in along an axis (one or two) and its
// weight in each; the two weights add up to dst.
struct Share {
  std::uint32_t first;
  std::uint64_t w_first;
  std::uint64_t w_second;  // of first + 1; 0 when it falls in one output only
};
inline Share share_of(std::uint32_t k, std::uint32_t src, std::uint32_t dst) {
  const std::uint64_t a = std::uint64_t{k} * dst, b = a + dst;
  const auto first = static_cast<std::uint32_t>(a / src);
  const std::uint64_t edge = (std::uint64_t{first} + 1) * src;
  if (b <= edge) return {first, dst, 0};
  return {first, edge - a, b - edge};
}

// round(sum / total), half up, exactly: the quotient from doubles, then
// corrected by integer checks.
struct Divider {
  std::uint64_t total;
  double inverse;
  explicit Divider(std::uint64_t t) : total(t), inverse(1.0 / static_cast<double>(t)) {}
  std::uint64_t operator()(std::uint64_t sum) const {
    auto q = static_cast<std::uint64_t>(static_cast<double>(sum) * inverse + 0.5);
    // q must satisfy q·2t ≤ 2·sum + t < (q+1)·2t.
    const std::uint64_t twice = 2 * sum + total;
    while (q > 0 && q * 2 * total > twice) --q;
    while ((q + 1) * 2 * total <= twice) ++q;
    return q;
  }
};

// Rows of `from` taken in order, reduced to `to` (each side at most the
// source's) in `channels` samples of `depth` bits. Each row is reduced across
// first, so the sums are three rows of the output.
class RowReducer {
 public:
  RowReducer(Size from, Size to, unsigned channels, unsigned depth);
  // What one holds (its sums and its result), before it is made.
  static std::size_t holds(Size to, unsigned channels, unsigned depth);
  // The next source row: from.width × channels samples.
  void add(const std::uint8_t* row);
  void add(const std::uint16_t* row);
  // The reduced image once every row has come.
  Image take() { return std::move(out_); }

 private:
  template <typename T, unsigned C>
  void across(const T* row);
  template <typename T>
  void add_row(const T* row);
  void emit(std::uint32_t y);

  Size from_, to_;
  unsigned channels_;
  std::vector<Span> xs_;
  std::vector<std::uint64_t> across_;      // the row just taken, reduced across
  std::vector<std::uint64_t> now_, next_;  // sums of the output row under way and of the one after
  std::uint32_t row_ = 0;                  // the next source row
  std::uint32_t current_ = 0;              // the output row under way
  Divider divide_;
  Image out_;
};

// Pixels of `from` taken in any order, each once, reduced to `to`: sums held
// for every output pixel.
class PixelReducer {
 public:
  PixelReducer(Size from, Size to, unsigned channels, unsigned depth);
  static std::size_t holds(Size to, unsigned channels, unsigned depth);
  // `count` pixels of source row y from column x0, every `step` columns.
  void add(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count, const std::uint8_t* px);
  void add(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count, const std::uint16_t* px);
  Image take();

 private:
  template <typename T>
  void add_pixels(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count, const T* px);

  Size from_, to_;
  unsigned channels_;
  std::vector<std::uint64_t> sums_;
  Image out_;
};

// What turning a picture of `pixels` upright holds beside it (see orient).
inline std::size_t orient_holds(std::uint64_t pixels) { return static_cast<std::size_t>(pixels / 8); }

// A sink that keeps the picture whole: its rows copied in, or a whole picture
// taken as it is; turned upright by `orientation` (see read_orientation)
// when it is taken.
class WholeSink final : public RowSink {
 public:
  explicit WholeSink(std::uint8_t orientation = 1) : orientation_(orientation) {}
  std::size_t holds(const RowFormat& f) const override {
    return f.image_bytes() + orient_holds(std::uint64_t{f.size.width} * f.size.height);
  }
  void start(const RowFormat& f) override;
  void row(const void* samples) override;
  bool keeps_whole(const RowFormat&) const override { return true; }
  void whole(Image picture) override { image_ = std::move(picture); }
  Image take();

 private:
  std::uint8_t orientation_;
  Image image_;
  std::size_t row_bytes_ = 0;
  std::uint8_t* at_ = nullptr;
};

// A sink that fits the picture into a max_side square (see fitted_size) as
// its rows or pixels come, or keeps it whole when it already fits; turned
// upright by `orientation` once fitted (the square fits either way).
class FitSink final : public RowSink {
 public:
  explicit FitSink(std::uint32_t max_side, std::uint8_t orientation = 1)
      : max_side_(max_side), orientation_(orientation), whole_(orientation) {}
  std::size_t holds(const RowFormat& f) const override;
  void start(const RowFormat& f) override;
  void row(const void* samples) override;
  bool keeps_whole(const RowFormat& f) const override { return fit(f.size) == f.size; }
  void whole(Image picture) override;
  std::optional<std::size_t> holds_scattered(const RowFormat& f) const override;
  void start_scattered(const RowFormat& f) override;
  void pixels(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count, const void* px) override;
  Image take();

 private:
  Size fit(Size s) const { return fitted_size(s.width, s.height, max_side_); }

  std::uint32_t max_side_;
  std::uint8_t orientation_;
  unsigned depth_ = 8;
  WholeSink whole_;
  std::optional<RowReducer> rows_;
  std::optional<PixelReducer> pixels_;
};

// Holds one decode to a budget of this thread's CPU time and to its asker:
// `exceeded` turns true once the time is spent or the stop flag is set. The
// flag is looked at on every call; the thread's clock, a system call, only
// once the work told since it was last read reaches kStride, each call
// counting as kCallWork at least: a picture of a million tiny rows or
// chunks pays for a few thousand readings, and no more than a few
// milliseconds of work pass unseen.
class Meter {
 public:
  static constexpr std::size_t kStride = std::size_t{1} << 20;
  static constexpr std::size_t kCallWork = 4096;

  explicit Meter(const StillBudget& budget);
  // After `work` more bytes read or made (a row's bytes, a piece of input).
  bool exceeded(std::size_t work = 0);
  // Why it was exceeded (kStillStopped or kStillOverBudget).
  std::string_view why() const { return why_; }

 private:
  std::chrono::nanoseconds limit_;
  std::chrono::nanoseconds start_{0};
  const std::atomic<bool>* stop_;
  // Work told since the clock was last read; the first call reads it.
  std::size_t unread_ = kStride;
  std::string_view why_;
};

}  // namespace vq::image::reduce
