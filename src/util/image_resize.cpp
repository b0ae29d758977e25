// The triangle-filter resize of util/image.
#include <algorithm>
#include <cmath>
#include <memory>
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

}  // namespace

struct TriangleRows::Taps {
  Axis xs, ys;
  std::vector<float> row;  // the source rows an output row draws on, blended
};

namespace {

// The source rows output row y draws on are blended into one full-width row
// of floats, which is then filtered across.
template <unsigned C>
void blend_row(const Image& src, TriangleRows::Taps& t, std::uint32_t y, std::uint8_t* o) {
  const std::size_t row_len = std::size_t{src.width} * C;
  std::fill(t.row.begin(), t.row.end(), 0.0f);
  const float* wy = t.ys.weights.data() + t.ys.offset[y];
  for (std::uint32_t k = 0; k < t.ys.count[y]; ++k) {
    const std::uint8_t* r = src.samples8.get() + std::size_t{t.ys.first[y] + k} * row_len;
    const float wk = wy[k];
    float* acc = t.row.data();
    for (std::size_t i = 0; i < row_len; ++i) acc[i] += wk * static_cast<float>(r[i]);
  }
  const std::size_t dw = t.xs.first.size();
  for (std::size_t x = 0; x < dw; ++x) {
    const float* wx = t.xs.weights.data() + t.xs.offset[x];
    const float* p = t.row.data() + std::size_t{t.xs.first[x]} * C;
    float sum[C] = {};
    for (std::uint32_t k = 0; k < t.xs.count[x]; ++k, p += C)
      for (unsigned c = 0; c < C; ++c) sum[c] += wx[k] * p[c];
    for (unsigned c = 0; c < C; ++c) o[c] = to_sample(sum[c]);
    o += C;
  }
}

}  // namespace

TriangleRows::TriangleRows(const Image& src, std::uint32_t width, std::uint32_t height)
    : src_(src),
      taps_(std::make_unique<Taps>(Taps{axis_taps(src.width, std::max<std::uint32_t>(width, 1)),
                                        axis_taps(src.height, std::max<std::uint32_t>(height, 1)),
                                        std::vector<float>(std::size_t{src.width} * src.channels)})) {}

TriangleRows::~TriangleRows() = default;

void TriangleRows::row(std::uint32_t y, std::uint8_t* out) {
  switch (src_.channels) {
    case 1: return blend_row<1>(src_, *taps_, y, out);
    case 2: return blend_row<2>(src_, *taps_, y, out);
    case 3: return blend_row<3>(src_, *taps_, y, out);
    default: return blend_row<4>(src_, *taps_, y, out);
  }
}

// Row by row: memory stays at one source row whatever the image size.
Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height) {
  if (src.depth != 8) return resize_triangle(to_rgba8(src), width, height);
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  Image out = Image::allocate(width, height, src.channels, 8);
  TriangleRows rows(src, width, height);
  const std::size_t row_len = std::size_t{width} * src.channels;
  for (std::uint32_t y = 0; y < height; ++y) rows.row(y, out.samples8.get() + y * row_len);
  return out;
}

}  // namespace vq::image
