// The triangle-filter resize of util/image.
#include <algorithm>
#include <cmath>
#include <vector>

#include "util/image.hpp"

namespace vq::image {

namespace {

// The source samples each output sample of one axis draws on: `first` and
// `count` per output, their normalised weights in `weights` from `offset`.
struct Axis {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;
  std::vector<float> weights;
};

Axis axis_taps(std::uint32_t src, std::uint32_t dst) {
  Axis a;
  a.first.resize(dst);
  a.count.resize(dst);
  a.offset.resize(dst);
  const double ratio = static_cast<double>(src) / dst;
  // The tent has radius 1 in output pixels: it spans `scale` source pixels on
  // either side when reducing, one when enlarging.
  const double scale = std::max(ratio, 1.0);
  std::vector<double> w;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(center - scale));
    auto right = static_cast<std::int64_t>(std::ceil(center + scale));
    left = std::max<std::int64_t>(left, 0);
    right = std::min<std::int64_t>(right, src);
    w.clear();
    double sum = 0;
    std::int64_t lo = -1;
    for (std::int64_t j = left; j < right; ++j) {
      const double t = 1.0 - std::fabs((j + 0.5 - center) / scale);
      if (t <= 0) {
        if (lo >= 0) break;
        continue;
      }
      if (lo < 0) lo = j;
      w.push_back(t);
      sum += t;
    }
    if (lo < 0) {  // cannot happen for a sane centre; nearest pixel then
      lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, src - 1);
      w.assign(1, 1.0);
      sum = 1.0;
    }
    a.first[i] = static_cast<std::uint32_t>(lo);
    a.count[i] = static_cast<std::uint32_t>(w.size());
    a.offset[i] = a.weights.size();
    for (double t : w) a.weights.push_back(static_cast<float>(t / sum));
  }
  return a;
}

inline std::uint8_t to_sample(float v) {
  v = std::floor(v + 0.5f);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// Row by row: the source rows an output row draws on are blended into one
// full-width row of floats, which is then filtered across. Memory stays at
// one source row whatever the image size.
template <unsigned C>
void resize_rows(const Image& src, Image& out) {
  const std::uint32_t sw = src.width, dw = out.width, dh = out.height;
  const Axis xs = axis_taps(sw, dw);
  const Axis ys = axis_taps(src.height, dh);
  const std::size_t row_len = std::size_t{sw} * C;
  std::vector<float> row(row_len);
  const std::uint8_t* in = src.samples8.get();
  std::uint8_t* dst = out.samples8.get();
  for (std::uint32_t y = 0; y < dh; ++y) {
    std::fill(row.begin(), row.end(), 0.0f);
    const float* wy = ys.weights.data() + ys.offset[y];
    for (std::uint32_t k = 0; k < ys.count[y]; ++k) {
      const std::uint8_t* r = in + std::size_t{ys.first[y] + k} * row_len;
      const float wk = wy[k];
      float* acc = row.data();
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += wk * static_cast<float>(r[i]);
    }
    std::uint8_t* o = dst + std::size_t{y} * dw * C;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const float* wx = xs.weights.data() + xs.offset[x];
      const float* p = row.data() + std::size_t{xs.first[x]} * C;
      float sum[C] = {};
      for (std::uint32_t k = 0; k < xs.count[x]; ++k, p += C)
        for (unsigned c = 0; c < C; ++c) sum[c] += wx[k] * p[c];
      for (unsigned c = 0; c < C; ++c) o[c] = to_sample(sum[c]);
      o += C;
    }
  }
}

}  // namespace

Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height) {
  if (src.depth != 8) return resize_triangle(to_rgba8(src), width, height);
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  Image out = Image::allocate(width, height, src.channels, 8);
  switch (src.channels) {
    case 1: resize_rows<1>(src, out); break;
    case 2: resize_rows<2>(src, out); break;
    case 3: resize_rows<3>(src, out); break;
    default: resize_rows<4>(src, out); break;
  }
  return out;
}

}  // namespace vq::image
