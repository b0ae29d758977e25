/*
 * Shrinks a picture by exact area averaging in integers, dividing only once per output sample. A
 * row passes through add_row to across, which weighs it along x; its sums are then shared by y
 * between the output row under way and the next, and emit divides and stores each finished row.
 * Pixels in any order go straight into sums for the whole output, which take divides. In both
 * paths the x weights add up to the source width and the y weights to its height, so the divisor
 * is width × height. Meter separately tells a decode when to stop.
 */
#include "util/image_reduce.hpp"

#include <time.h>

#include <algorithm>

namespace vq::image::reduce {

// With src 5 and dst 2, each source pixel is 2 wide and each output 5: output 0 takes pixels 0 to
// 2 with weights 2, 2, 1, and output 1 takes pixels 2 to 4 with weights 1, 2, 2.
std::vector<Span> spans(std::uint32_t src, std::uint32_t dst) {
  std::vector<Span> out(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const std::uint64_t a = std::uint64_t{i} * src, b = a + src;
    // The range is half open, so b - 1 finds its last pixel; b / dst would name pixel src, past
    // the row, for the last output.
    Span s{static_cast<std::uint32_t>(a / dst), static_cast<std::uint32_t>((b - 1) / dst), 0, 0};
    if (s.first == s.last) {
      s.w_first = b - a;
    } else {
      s.w_first = (std::uint64_t{s.first} + 1) * dst - a;
      s.w_last = b - std::uint64_t{s.last} * dst;
    }
    out[i] = s;
  }
  return out;
}

namespace {

std::size_t image_bytes(Size s, unsigned channels, unsigned depth) {
  return std::size_t{s.width} * s.height * channels * (depth / 8);
}

}  // namespace

RowReducer::RowReducer(Size from, Size to, unsigned channels, unsigned depth)
    : from_(from),
      to_(to),
      channels_(channels),
      xs_(spans(from.width, to.width)),
      across_(std::size_t{to.width} * channels),
      now_(std::size_t{to.width} * channels),
      next_(std::size_t{to.width} * channels),
      divide_(std::uint64_t{from.width} * from.height),
      out_(Image::allocate(to.width, to.height, static_cast<std::uint8_t>(channels), static_cast<std::uint8_t>(depth))) {}

// Mirrors the constructor's allocations, so a buffer added there has to be counted here; the 3
// covers across_, now_ and next_.
std::size_t RowReducer::holds(Size to, unsigned channels, unsigned depth) {
  return std::size_t{to.width} * (sizeof(Span) + 3 * channels * sizeof(std::uint64_t)) +
         image_bytes(to, channels, depth);
}

void RowReducer::add(const std::uint8_t* row) { add_row(row); }
void RowReducer::add(const std::uint16_t* row) { add_row(row); }

// Every output sample of the row: its span's source samples, the whole ones
// summed plainly and weighted once.
template <typename T, unsigned C>
void RowReducer::across(const T* row) {
  std::uint64_t* h = across_.data();
  const std::uint64_t full = to_.width;
  for (const Span& s : xs_) {
    const T* p = row + std::size_t{s.first} * C;
    if (s.first == s.last) {
      // Both branches assign h rather than add to it, so across_ needs no clearing between rows.
      for (unsigned k = 0; k < C; ++k) h[k] = s.w_first * p[k];
    } else {
      std::uint64_t inner[C] = {};
      const T* last = row + std::size_t{s.last} * C;
      for (const T* q = p + C; q < last; q += C)
        for (unsigned k = 0; k < C; ++k) inner[k] += q[k];
      for (unsigned k = 0; k < C; ++k) h[k] = s.w_first * p[k] + full * inner[k] + s.w_last * last[k];
    }
    h += C;
  }
}

template <typename T>
void RowReducer::add_row(const T* row) {
  // A row past the height is dropped; its share would begin at output row to_.height, outside the
  // image.
  if (row_ >= from_.height) return;
  switch (channels_) {
    case 1: across<T, 1>(row); break;
    case 2: across<T, 2>(row); break;
    case 3: across<T, 3>(row); break;
    default: across<T, 4>(row); break;
  }
  // Five rows into two: rows 0 and 1 give weight 2 to output 0, row 2 gives 1 to each output, and
  // row 3, beginning in output 1, makes output 0 final.
  const Share s = share_of(row_, from_.height, to_.height);
  // The output row under way is done once a source row begins past it.
  if (row_ > 0 && s.first != current_) {
    emit(current_);
    // next_ may already hold the second share of the row before, so it becomes the current sums.
    // One spare row is enough because the output is no taller than the source, so s.first moves by
    // at most 1.
    now_.swap(next_);
    std::fill(next_.begin(), next_.end(), 0);
  }
  current_ = s.first;
  const std::size_t n = across_.size();
  const std::uint64_t* h = across_.data();
  std::uint64_t* a = now_.data();
  for (std::size_t i = 0; i < n; ++i) a[i] += s.w_first * h[i];
  if (s.w_second) {
    std::uint64_t* b = next_.data();
    for (std::size_t i = 0; i < n; ++i) b[i] += s.w_second * h[i];
  }
  // No later row will come to push out the last output row, so the last source row does it.
  if (++row_ == from_.height) emit(current_);
}

void RowReducer::emit(std::uint32_t y) {
  const std::size_t n = now_.size();
  const std::size_t at = std::size_t{y} * n;
  if (out_.depth == 16) {
    for (std::size_t i = 0; i < n; ++i) out_.samples16[at + i] = static_cast<std::uint16_t>(divide_(now_[i]));
  } else {
    for (std::size_t i = 0; i < n; ++i) out_.samples8[at + i] = static_cast<std::uint8_t>(divide_(now_[i]));
  }
}

PixelReducer::PixelReducer(Size from, Size to, unsigned channels, unsigned depth)
    : from_(from),
      to_(to),
      channels_(channels),
      sums_(std::size_t{to.width} * to.height * channels),
      out_(Image::allocate(to.width, to.height, static_cast<std::uint8_t>(channels), static_cast<std::uint8_t>(depth))) {}

std::size_t PixelReducer::holds(Size to, unsigned channels, unsigned depth) {
  return std::size_t{to.width} * to.height * channels * sizeof(std::uint64_t) + image_bytes(to, channels, depth);
}

void PixelReducer::add(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count,
                       const std::uint8_t* px) {
  add_pixels(y, x0, step, count, px);
}
void PixelReducer::add(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count,
                       const std::uint16_t* px) {
  add_pixels(y, x0, step, count, px);
}

// Adds each pixel to at most four outputs: two across, times two down. A pixel sent twice would be
// counted twice.
template <typename T>
void PixelReducer::add_pixels(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count, const T* px) {
  if (y >= from_.height || count == 0) return;
  const unsigned c = channels_;
  const Share sy = share_of(y, from_.height, to_.height);
  const std::size_t row = std::size_t{to_.width} * c;
  const std::uint64_t src = from_.width, dst = to_.width;
  // The column's share, walked along the row without a division per pixel:
  // `a` is the pixel's left edge and `first` the output it begins in.
  std::uint64_t a = std::uint64_t{x0} * dst;
  std::uint64_t first = a / src;
  // With width 16 reduced to 8 and a step of 8, a grows by 64 and passes four outputs of 16 at
  // once, so first is moved on by a loop, not a single test.
  for (std::uint32_t i = 0; i < count; ++i, px += c, a += std::uint64_t{step} * dst) {
    if (std::uint64_t{x0} + std::uint64_t{i} * step >= src) break;
    while ((first + 1) * src <= a) ++first;
    const std::uint64_t edge = (first + 1) * src, b = a + dst;
    const std::uint64_t w_first = b <= edge ? dst : edge - a;
    const std::uint64_t w_second = dst - w_first;
    std::uint64_t* at = sums_.data() + std::size_t{sy.first} * row + first * c;
    const std::uint64_t wa = sy.w_first * w_first;
    for (unsigned k = 0; k < c; ++k) at[k] += wa * px[k];
    // The last column ends exactly on the last output's edge, so w_second is 0 there and at[c + k]
    // stays inside the row. The same holds for sy.w_second and the row below.
    if (w_second) {
      const std::uint64_t wb = sy.w_first * w_second;
      for (unsigned k = 0; k < c; ++k) at[c + k] += wb * px[k];
    }
    if (sy.w_second) {
      std::uint64_t* below = at + row;
      const std::uint64_t wd = sy.w_second * w_first;
      for (unsigned k = 0; k < c; ++k) below[k] += wd * px[k];
      if (w_second) {
        const std::uint64_t we = sy.w_second * w_second;
        for (unsigned k = 0; k < c; ++k) below[c + k] += we * px[k];
      }
    }
  }
}

Image PixelReducer::take() {
  const Divider divide(std::uint64_t{from_.width} * from_.height);
  const std::size_t n = sums_.size();
  if (out_.depth == 16) {
    for (std::size_t i = 0; i < n; ++i) out_.samples16[i] = static_cast<std::uint16_t>(divide(sums_[i]));
  } else {
    for (std::size_t i = 0; i < n; ++i) out_.samples8[i] = static_cast<std::uint8_t>(divide(sums_[i]));
  }
  // Swapping with an empty vector gives the memory back, which clear would not. No pixel may be
  // added after this.
  std::vector<std::uint64_t>().swap(sums_);
  return std::move(out_);
}

namespace {

// Counts only the calling thread's CPU time, so a Meter has to be made and asked on the same
// thread.
std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Meter::Meter(const StillBudget& budget) : limit_(budget.cpu), stop_(budget.stop) {
  if (limit_.count() > 0) start_ = thread_cpu_time();
}

bool Meter::exceeded(std::size_t work) {
  // The first reason found sticks: later calls answer true without looking at the flag or clock
  // again.
  if (!why_.empty()) return true;
  // Tested before the limit, so a decode without a CPU budget can still be stopped.
  if (stop_ && stop_->load(std::memory_order_relaxed)) {
    why_ = kStillStopped;
    return true;
  }
  if (limit_.count() <= 0) return false;
  // Calls that tell little work count 4096 each, so 256 of them reach the stride of 1,048,576 and
  // read the clock.
  unread_ += std::max(work, kCallWork);
  if (unread_ < kStride) return false;
  unread_ = 0;
  if (thread_cpu_time() - start_ > limit_) why_ = kStillOverBudget;
  return !why_.empty();
}

}  // namespace vq::image::reduce
