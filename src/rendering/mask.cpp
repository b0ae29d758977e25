#include "rendering/mask.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "util/crypto.hpp"
#include "util/error.hpp"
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

image::Image load_image(std::string_view bytes, const char* what) {
  std::string fault;
  auto img = image::decode_explained(bytes, &fault);
  if (!img) throw Error(std::string(what) + fault);
  return std::move(*img);
}

// An opaque 8-bit source stays RGB: every alpha it would get is 255, so the
// guide comes out the same, with a quarter less to copy and encode.
image::Image guide_source(image::Image img) {
  if (img.depth == 8 && (img.channels == 3 || img.channels == 4)) return img;
  return img.has_alpha() ? image::to_rgba8(img) : image::to_rgb8(img);
}

std::uint8_t blend(std::uint8_t old, float colour, float alpha) {
  const float v = std::round(static_cast<float>(old) * (1.0f - alpha) + alpha * colour);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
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

image::Image to_rgba8_owned(image::Image img) {
  if (img.depth == 8 && img.channels == 4) return img;
  return image::to_rgba8(img);
}

std::optional<SelectionGuide> load_source_and_mask(std::string_view source, std::string_view mask) {
  std::string source_bytes = decode_payload(source, "소스 이미지 디코드 실패: ");
  std::string mask_bytes = decode_payload(mask, "마스크 디코드 실패: ");
  image::Image src = guide_source(load_image(source_bytes, "소스 이미지 로드 실패: "));
  source_bytes = {};
  image::Image msk = to_rgba8_owned(load_image(mask_bytes, "마스크 이미지 로드 실패: "));
  mask_bytes = {};
  if (msk.width != src.width || msk.height != src.height) msk = image::resize_triangle(msk, src.width, src.height);
  if (msk.width == 0 || msk.height == 0) return std::nullopt;

  std::uint32_t min_x = UINT32_MAX, min_y = UINT32_MAX, max_x = 0, max_y = 0;
  const std::uint8_t* p = msk.samples8.get();
  for (std::uint32_t y = 0; y < msk.height; ++y) {
    for (std::uint32_t x = 0; x < msk.width; ++x, p += 4) {
      if (!is_selected_pixel(p)) continue;
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  }
  if (min_x == UINT32_MAX) return std::nullopt;
  const SelectionBox box{min_x, min_y, max_x - min_x + 1, max_y - min_y + 1};

  SelectionGuide guide;
  {
    image::Image drawn = build_selection_guide(src, msk);
    msk = {};
    guide.selection_guide_image = encode_png_data_url(scale_to_long_side(std::move(drawn)));
  }
  guide.selection_description = describe_selection_position(box, src.width, src.height);
  return guide;
}

image::Image build_selection_guide(const image::Image& source, const image::Image& mask) {
  const std::uint32_t w = source.width, h = source.height;
  const std::size_t n = std::size_t{w} * h;
  std::vector<std::uint8_t> selected(n);
  const std::uint8_t* m = mask.samples8.get();
  for (std::size_t i = 0; i < n; ++i) selected[i] = is_selected_pixel(m + i * 4) ? 1 : 0;

  const unsigned ch = source.channels;
  image::Image out = image::Image::allocate(w, h, source.channels, 8);
  std::copy_n(source.samples8.get(), n * ch, out.samples8.get());
  std::uint8_t* o = out.samples8.get();
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = selected.data() + std::size_t{y} * w;
    for (std::uint32_t x = 0; x < w; ++x) {
      if (!row[x]) continue;
      bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
      if (!border) {
        const std::uint8_t* up = row - w;
        const std::uint8_t* down = row + w;
        border = !(up[x - 1] & up[x] & up[x + 1] & row[x - 1] & row[x + 1] & down[x - 1] & down[x] & down[x + 1]);
      }
      const float* colour = border ? kBorder : kInterior;
      const float alpha = border ? kBorderAlpha : kInteriorAlpha;
      std::uint8_t* px = o + (std::size_t{y} * w + x) * ch;
      for (int c = 0; c < 3; ++c) px[c] = blend(px[c], colour[c], alpha);
      if (ch == 4) px[3] = 255;
    }
  }
  return out;
}

image::Image scale_to_long_side(image::Image img) {
  const std::uint32_t longer = std::max(img.width, img.height);
  if (longer <= kGuideLongSide) return img;
  const float f = static_cast<float>(kGuideLongSide) / static_cast<float>(longer);
  auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0f, std::round(static_cast<float>(v) * f)));
  };
  return image::resize_triangle(img, side(img.width), side(img.height));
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
