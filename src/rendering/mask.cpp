#include "rendering/mask.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/image_reduce.hpp"
#include "util/text.hpp"

namespace vq::rendering {

namespace {

using Words = std::initializer_list<std::string_view>;

constexpr std::array<std::string_view, 12> kRemovalWords = {
    "remove", "erase", "delete", "clean up", "inpaint", "지워", "삭제", "제거", "없애", "없애줘", "치워", "사라지"};

constexpr std::array<std::string_view, 22> kAdditionWords = {
    "add",    "insert", "place", "put", "include", "populate", "draw", "create", "generate", "introduce", "넣",
    "추가",   "배치",   "놓아",  "그려", "생성",    "만들",     "세워", "깔아",   "채워",     "보이게",    "보여"};

constexpr std::array<std::string_view, 19> kShortRecolorWords = {
    "color", "colour", "recolor", "re-colour", "recolour", "paint", "repaint", "material", "finish", "texture",
    "색",    "색상",   "컬러",    "재질",      "소재",     "마감",  "칠",      "바꾸",     "변경"};

constexpr std::array<std::string_view, 54> kRecolorMaterialWords = {
    "color", "colour", "recolor", "re-colour", "recolour", "paint", "repaint", "material", "finish", "texture",
    "wood",  "timber", "floor",   "tile",      "green",    "red",   "blue",    "yellow",   "black",  "white",
    "gray",  "grey",   "색",      "색상",      "컬러",     "초록",  "녹색",    "빨강",     "빨간",   "파랑",
    "파란",  "노랑",   "노란",    "검정",      "검은",     "하양",  "하얀",    "흰색",     "회색",   "주황",
    "갈색",  "보라",   "분홍",    "핑크",      "재질",     "소재",  "마감",    "목재",     "우드",   "바닥",
    "타일",  "칠",     "바꾸",    "변경"};

template <std::size_t N>
bool contains_any(std::string_view lowered, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return lowered.find(w) != std::string_view::npos; });
}

// Overlay colours and opacities of the guide.
constexpr float kBorder[3] = {0, 218, 255};
constexpr float kBorderAlpha = 0.82f;
constexpr float kInterior[3] = {255, 0, 184};
constexpr float kInteriorAlpha = 0.36f;

std::string_view base64_payload(std::string_view text) {
  auto at = text.find("base64,");
  return at == std::string_view::npos ? text : text.substr(at + 7);
}

std::string decode_payload(std::string_view text, const char* what) {
  std::string fault;
  auto bytes = base64::decode_checked(base64_payload(text), &fault);
  if (!bytes) throw Error(std::string(what) + fault);
  return std::move(*bytes);
}

std::uint8_t blend(std::uint8_t old, float colour, float alpha) {
  const float v = std::round(static_cast<float>(old) * (1.0f - alpha) + alpha * colour);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// The painted pixels of the mask at the source's size, a bit each, and the
// box around them.
class Selection {
 public:
  explicit Selection(image::Size size)
      : size_(size), bits_((std::size_t{size.width} * size.height + 63) / 64) {}
  static std::size_t holds(image::Size size) { return (std::size_t{size.width} * size.height + 63) / 64 * 8; }

  // Row y of the size-matched mask as 8-bit RGBA.
  void take_row(std::uint32_t y, const std::uint8_t* rgba) {
    for (std::uint32_t x = 0; x < size_.width; ++x, rgba += 4) {
      if (!is_selected_pixel(rgba)) continue;
      const std::size_t i = std::size_t{y} * size_.width + x;
      bits_[i / 64] |= std::uint64_t{1} << (i % 64);
      min_x_ = std::min(min_x_, x);
      max_x_ = std::max(max_x_, x);
      min_y_ = std::min(min_y_, y);
      max_y_ = std::max(max_y_, y);
    }
  }
  bool at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = std::size_t{y} * size_.width + x;
    return (bits_[i / 64] >> (i % 64)) & 1;
  }
  bool empty() const { return min_x_ == UINT32_MAX; }
  SelectionBox box() const { return {min_x_, min_y_, max_x_ - min_x_ + 1, max_y_ - min_y_ + 1}; }
  image::Size size() const { return size_; }

 private:
  image::Size size_;
  std::vector<std::uint64_t> bits_;
  std::uint32_t min_x_ = UINT32_MAX, min_y_ = UINT32_MAX, max_x_ = 0, max_y_ = 0;
};

// A mask of the source's size, read row by row into the selection.
class MaskRows final : public image::RowSink {
 public:
  explicit MaskRows(Selection& selection) : selection_(selection) {}
  std::size_t holds(const image::RowFormat& f) const override { return std::size_t{f.size.width} * 4; }
  void start(const image::RowFormat& f) override {
    format_ = f;
    rgba_.resize(std::size_t{f.size.width} * 4);
  }
  void row(const void* samples) override {
    image::row_to_8bit(samples, format_.size.width, format_.channels, format_.depth, 4, rgba_.data());
    selection_.take_row(y_++, rgba_.data());
  }

 private:
  Selection& selection_;
  image::RowFormat format_;
  std::vector<std::uint8_t> rgba_;
  std::uint32_t y_ = 0;
};

// Where pixel (x, y) of a w x h picture stored with Exif orientation `o`
// stands once upright.
std::pair<std::uint32_t, std::uint32_t> upright_at(std::uint8_t o, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                                   std::uint32_t h) {
  switch (o) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {h - 1 - y, x};
    case 7: return {h - 1 - y, w - 1 - x};
    case 8: return {y, w - 1 - x};
    default: return {x, y};
  }
}

// The guide drawn over the source's rows as they are decoded (8-bit RGBA, or
// RGB when the source has no alpha) and fitted into kGuideLongSide as it
// comes: border pixels of the selection in cyan, interior ones tinted
// magenta (and made opaque). The mask was painted over the source standing
// upright: the selection is of that shape, each stored pixel looked up
// where it stands, and the guide turned upright once fitted.
class GuideRows final : public image::RowSink {
 public:
  GuideRows(const Selection& selection, std::uint8_t orientation)
      : selection_(selection), orientation_(orientation), fitted_(kGuideLongSide, orientation) {}
  std::size_t holds(const image::RowFormat& f) const override {
    const image::RowFormat guide = guide_of(f);
    return guide.row_bytes() + fitted_.holds(guide);
  }
  void start(const image::RowFormat& f) override {
    format_ = f;
    const image::RowFormat guide = guide_of(f);
    row_.resize(guide.row_bytes());
    fitted_.start(guide);
  }
  void row(const void* samples) override {
    const std::uint32_t w = format_.size.width, h = format_.size.height, y = y_++;
    const unsigned ch = guide_of(format_).channels;
    image::row_to_8bit(samples, w, format_.channels, format_.depth, ch, row_.data());
    // The selection's shape: the source's, standing upright.
    const std::uint32_t uw = selection_.size().width, uh = selection_.size().height;
    if (y < h && std::uint64_t{uw} * uh == std::uint64_t{w} * h) {
      std::uint8_t* px = row_.data();
      for (std::uint32_t x = 0; x < w; ++x, px += ch) {
        const auto [ux, uy] = upright_at(orientation_, x, y, w, h);
        if (!selection_.at(ux, uy)) continue;
        bool border = ux == 0 || uy == 0 || ux == uw - 1 || uy == uh - 1;
        if (!border) {
          border = !(selection_.at(ux - 1, uy - 1) && selection_.at(ux, uy - 1) && selection_.at(ux + 1, uy - 1) &&
                     selection_.at(ux - 1, uy) && selection_.at(ux + 1, uy) && selection_.at(ux - 1, uy + 1) &&
                     selection_.at(ux, uy + 1) && selection_.at(ux + 1, uy + 1));
        }
        const float* colour = border ? kBorder : kInterior;
        const float alpha = border ? kBorderAlpha : kInteriorAlpha;
        for (int c = 0; c < 3; ++c) px[c] = blend(px[c], colour[c], alpha);
        if (ch == 4) px[3] = 255;
      }
    }
    fitted_.row(row_.data());
  }
  void end() override { fitted_.end(); }
  image::Image take() { return fitted_.take(); }

 private:
  static image::RowFormat guide_of(const image::RowFormat& f) {
    return {f.size, f.channels == 2 || f.channels == 4 ? 4u : 3u, 8};
  }

  const Selection& selection_;
  std::uint8_t orientation_;
  image::reduce::FitSink fitted_;
  image::RowFormat format_;
  std::vector<std::uint8_t> row_;
  std::uint32_t y_ = 0;
};

// What stretching the mask to the source's size holds besides the mask: the
// triangle filter's taps along both axes (per output its first tap, count
// and offset, and about three weights when enlarging; two weights per input
// when reducing; their vectors' spare room), a row of sums, and the
// stretched row as it comes and as RGBA.
std::size_t stretch_holds(image::Size mask, image::Size source) {
  auto axis = [](std::size_t from, std::size_t to) { return 40 * to + 16 * from; };
  return axis(mask.width, source.width) + axis(mask.height, source.height) + std::size_t{mask.width} * 16 +
         std::size_t{source.width} * 8;
}

[[noreturn]] void refuse(const char* what, std::string_view bytes) {
  std::string fault;
  image::decode_explained(bytes, &fault);
  throw Error(std::string(what) + (fault.empty() ? std::string(image::kPictureUnsupported) : fault));
}

}  // namespace

std::string_view edit_intent_wire_name(EditIntent intent) {
  switch (intent) {
    case EditIntent::removal: return "removal";
    case EditIntent::addition_or_insertion: return "addition_or_insertion";
    case EditIntent::recolor_or_material: return "recolor_or_material";
    case EditIntent::general: break;
  }
  return "general";
}

bool match_addition_keywords(std::string_view prompt) {
  return contains_any(text::ascii_lower(prompt), kAdditionWords);
}

EditIntent classify_edit_intent(std::string_view prompt) {
  const std::string lowered = text::ascii_lower(prompt);
  if (contains_any(lowered, kRemovalWords)) return EditIntent::removal;
  if (contains_any(lowered, kAdditionWords) && !contains_any(lowered, kShortRecolorWords))
    return EditIntent::addition_or_insertion;
  if (contains_any(lowered, kRecolorMaterialWords)) return EditIntent::recolor_or_material;
  return EditIntent::general;
}

bool is_gpt_image_2_model(const std::optional<std::string>& model) {
  if (!model) return false;
  const std::string name = text::ascii_lower(text::trim(*model));
  return name == "gpt-image-2" || name.starts_with("gpt-image-2-");
}

// The mask is read into the selection first (stretched to the source's size
// a row at a time when its size differs), then the source a row at a time
// with the guide drawn over it: neither picture is held whole at the
// source's size, and each decode is held to what the selection leaves of
// image::kMaxDecodedBytes.
std::optional<SelectionGuide> load_source_and_mask(std::string_view source, std::string_view mask) {
  std::string source_bytes = decode_payload(source, "소스 이미지 디코드 실패: ");
  std::string mask_bytes = decode_payload(mask, "마스크 디코드 실패: ");
  const auto stored = image::read_size(source_bytes);
  if (!stored || std::uint64_t{stored->width} * stored->height > image::kMaxPixels)
    refuse("소스 이미지 로드 실패: ", source_bytes);
  // The mask was painted over the source standing upright.
  const std::uint8_t orientation = image::read_orientation(source_bytes);
  const std::optional<image::Size> size = image::upright_size(*stored, orientation);
  const auto mask_size = image::read_size(mask_bytes);
  const bool stretched = mask_size != size;
  // The selection is held throughout; the stretch beside the mask's decode.
  const std::size_t held = Selection::holds(*size) + (stretched && mask_size ? stretch_holds(*mask_size, *size) : 0);
  if (held > image::kMaxDecodedBytes)
    throw Error(fmt::format("소스 이미지 로드 실패: {} (선택 영역 {}×{}픽셀: 메모리 {}MiB 필요, 최대 {}MiB)",
                            image::kPictureShapeRefused, size->width, size->height, (held + (1 << 20) - 1) >> 20,
                            image::kMaxDecodedBytes >> 20));
  const std::size_t limit = image::kMaxDecodedBytes - Selection::holds(*size);

  Selection selection(*size);
  std::string fault;
  if (!stretched) {
    MaskRows rows(selection);
    if (!image::decode_rows(mask_bytes, rows, {limit}, &fault)) throw Error("마스크 이미지 로드 실패: " + fault);
  } else {
    const std::size_t room = image::kMaxDecodedBytes - held;
    auto msk = image::decode_explained(mask_bytes, &fault, room);
    if (!msk) throw Error("마스크 이미지 로드 실패: " + fault);
    // The filter takes 8 bits: a 16-bit mask is made 8-bit RGBA beside itself.
    if (msk->depth != 8) {
      const std::size_t copy = std::size_t{msk->width} * msk->height * 4;
      if (msk->sample_count() * 2 + copy > room)
        throw Error(fmt::format("마스크 이미지 로드 실패: {} (16비트 마스크 {}×{}픽셀)", image::kPictureShapeRefused,
                                msk->width, msk->height));
      *msk = image::to_rgba8(*msk);
    }
    image::TriangleRows stretch(*msk, size->width, size->height);
    std::vector<std::uint8_t> row(std::size_t{size->width} * msk->channels), rgba(std::size_t{size->width} * 4);
    for (std::uint32_t y = 0; y < size->height; ++y) {
      stretch.row(y, row.data());
      image::row_to_8bit(row.data(), size->width, msk->channels, 8, 4, rgba.data());
      selection.take_row(y, rgba.data());
    }
  }
  mask_bytes = {};
  if (selection.empty()) return std::nullopt;

  GuideRows guide(selection, orientation);
  if (!image::decode_rows(source_bytes, guide, {limit}, &fault)) throw Error("소스 이미지 로드 실패: " + fault);
  source_bytes = {};
  SelectionGuide out;
  out.selection_guide_image = encode_png_data_url(guide.take());
  out.selection_description = describe_selection_position(selection.box(), size->width, size->height);
  return out;
}

std::string encode_png_data_url(const image::Image& img) {
  std::string fault;
  auto png = image::encode_png(img, &fault);
  if (!png) throw Error("PNG 인코딩 실패: " + fault);
  std::string out = "data:image/png;base64,";
  base64::encode_append(out, *png);
  return out;
}

std::string describe_selection_position(const SelectionBox& box, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t W = width == 0 ? 1 : width;
  const std::uint32_t H = height == 0 ? 1 : height;
  const float cx = (static_cast<float>(box.width) * 0.5f + static_cast<float>(box.x)) / static_cast<float>(W);
  const float cy = (static_cast<float>(box.height) * 0.5f + static_cast<float>(box.y)) / static_cast<float>(H);
  auto word = [](float c, const char* const (&names)[5]) {
    if (c < 0.33f) return names[0];
    if (c < 0.45f) return names[1];
    if (c <= 0.55f) return names[2];
    if (c <= 0.67f) return names[3];
    return names[4];
  };
  static const char* const kHorizontal[5] = {"left side", "slightly left of center", "center",
                                             "slightly right of center", "right side"};
  static const char* const kVertical[5] = {"upper", "slightly above middle", "middle", "slightly below middle",
                                           "lower"};
  const float area = static_cast<float>(box.width) * static_cast<float>(box.height) * 100.0f /
                     (static_cast<float>(W) * static_cast<float>(H));
  char area_text[64];
  std::snprintf(area_text, sizeof area_text, "%.1f", static_cast<double>(area));
  return std::string("the user-painted selection is in the ") + word(cy, kVertical) + " " + word(cx, kHorizontal) +
         " of the full source image; its bounding box is x=" + std::to_string(box.x) +
         ", y=" + std::to_string(box.y) + ", width=" + std::to_string(box.width) +
         ", height=" + std::to_string(box.height) + " within a " + std::to_string(W) + "x" + std::to_string(H) +
         " image, covering about " + area_text + "% of the image";
}

}  // namespace vq::rendering
