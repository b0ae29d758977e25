#include "util/image_reduce.hpp"

#include <time.h>

#include <algorithm>

namespace vq::image::reduce {

std::vector<Span> spans(std::uint32_t src, std::uint32_t dst) {
  std::vector<Span> out(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const std::uint64_t a = std::uint64_t{i} * src, b = a + src;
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

std::vector<Share> shares(std::uint32_t src, std::uint32_t dst) {
  std::vector<Share> out(src);
  for (std::uint32_t k = 0; k < src; ++k) {
    const std::uint64_t a = std::uint64_t{k} * dst, b = a + dst;
    const auto first = static_cast<std::uint32_t>(a / src);
    const auto last = static_cast<std::uint32_t>((b - 1) / src);
    if (first == last) {
      out[k] = {first, dst, 0};
    } else {
      const std::uint64_t edge = (std::uint64_t{first} + 1) * src;
      out[k] = {first, edge - a, b - edge};
    }
  }
  return out;
}

RowReducer::RowReducer(Size from, Size to, unsigned channels, unsigned depth)
    : from_(from),
      to_(to),
      channels_(channels),
      xs_(spans(from.width, to.width)),
      ys_(shares(from.height, to.height)),
      now_(std::size_t{from.width} * channels),
      next_(std::size_t{from.width} * channels),
      divide_(std::uint64_t{from.width} * from.height),
      out_(Image::allocate(to.width, to.height, static_cast<std::uint8_t>(channels), static_cast<std::uint8_t>(depth))) {}

void RowReducer::add(const std::uint8_t* row) { add_row(row); }
void RowReducer::add(const std::uint16_t* row) { add_row(row); }

template <typename T>
void RowReducer::add_row(const T* row) {
  if (row_ >= from_.height) return;
  const Share& s = ys_[row_];
  const std::size_t n = now_.size();
  // The output row under way is done once a source row begins past it.
  const std::uint32_t current = row_ == 0 ? 0 : ys_[row_ - 1].first;
  if (row_ > 0 && s.first != current) {
    emit<T>(current, now_);
    now_.swap(next_);
    std::fill(next_.begin(), next_.end(), 0);
  }
  std::uint64_t* a = now_.data();
  for (std::size_t i = 0; i < n; ++i) a[i] += s.w_first * row[i];
  if (s.w_second) {
    std::uint64_t* b = next_.data();
    for (std::size_t i = 0; i < n; ++i) b[i] += s.w_second * row[i];
  }
  if (++row_ == from_.height) emit<T>(s.first, now_);
}

template <typename T>
void RowReducer::emit(std::uint32_t y, const std::vector<std::uint64_t>& sums) {
  const unsigned c = channels_;
  T* out;
  if constexpr (sizeof(T) == 2) out = out_.samples16.get();
  else out = out_.samples8.get();
  out += std::size_t{y} * to_.width * c;
  const std::uint64_t full_x = to_.width;
  for (const Span& sx : xs_) {
    const std::uint64_t* p = sums.data() + std::size_t{sx.first} * c;
    for (unsigned k = 0; k < c; ++k) {
      std::uint64_t sum;
      if (sx.first == sx.last) {
        sum = sx.w_first * p[k];
      } else {
        std::uint64_t inner = 0;
        for (std::uint32_t x = sx.first + 1; x < sx.last; ++x) inner += sums[std::size_t{x} * c + k];
        sum = sx.w_first * p[k] + full_x * inner + sx.w_last * sums[std::size_t{sx.last} * c + k];
      }
      out[k] = static_cast<T>(divide_(sum));
    }
    out += c;
  }
}

PixelReducer::PixelReducer(Size from, Size to, unsigned channels, unsigned depth)
    : from_(from),
      to_(to),
      channels_(channels),
      xs_(shares(from.width, to.width)),
      ys_(shares(from.height, to.height)),
      sums_(std::size_t{to.width} * to.height * channels),
      out_(Image::allocate(to.width, to.height, static_cast<std::uint8_t>(channels), static_cast<std::uint8_t>(depth))) {}

void PixelReducer::add(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count,
                       const std::uint8_t* px) {
  add_pixels(y, x0, step, count, px);
}
void PixelReducer::add(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count,
                       const std::uint16_t* px) {
  add_pixels(y, x0, step, count, px);
}

template <typename T>
void PixelReducer::add_pixels(std::uint32_t y, std::uint32_t x0, std::uint32_t step, std::uint32_t count, const T* px) {
  if (y >= from_.height) return;
  const unsigned c = channels_;
  const Share& sy = ys_[y];
  const std::size_t row = std::size_t{to_.width} * c;
  for (std::uint32_t i = 0; i < count; ++i, px += c) {
    const std::uint32_t x = x0 + i * step;
    if (x >= from_.width) break;
    const Share& sx = xs_[x];
    std::uint64_t* at = sums_.data() + std::size_t{sy.first} * row + std::size_t{sx.first} * c;
    const std::uint64_t a = sy.w_first * sx.w_first;
    for (unsigned k = 0; k < c; ++k) at[k] += a * px[k];
    if (sx.w_second) {
      const std::uint64_t b = sy.w_first * sx.w_second;
      for (unsigned k = 0; k < c; ++k) at[c + k] += b * px[k];
    }
    if (sy.w_second) {
      std::uint64_t* below = at + row;
      const std::uint64_t d = sy.w_second * sx.w_first;
      for (unsigned k = 0; k < c; ++k) below[k] += d * px[k];
      if (sx.w_second) {
        const std::uint64_t e = sy.w_second * sx.w_second;
        for (unsigned k = 0; k < c; ++k) below[c + k] += e * px[k];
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
  std::vector<std::uint64_t>().swap(sums_);
  return std::move(out_);
}

namespace {

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Meter::Meter(const StillBudget& budget) : limit_(budget.cpu), stop_(budget.stop) {
  if (limit_.count() > 0) start_ = thread_cpu_time();
}

bool Meter::exceeded() {
  if (!why_.empty()) return true;
  if (stop_ && stop_->load(std::memory_order_relaxed)) why_ = kStillStopped;
  else if (limit_.count() > 0 && thread_cpu_time() - start_ > limit_) why_ = kStillOverBudget;
  return !why_.empty();
}

}  // namespace vq::image::reduce
