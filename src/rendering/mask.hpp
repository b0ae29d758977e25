#pragma once
// What a render request learns from its prompt and its painted mask: the
// edit intent, the selection guide image with its sentence, and whether the
// chosen model edits through a mask itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/image.hpp"

namespace vq::rendering {

enum class EditIntent { removal, addition_or_insertion, recolor_or_material, general };

// "removal", "addition_or_insertion", "recolor_or_material", "general".
std::string_view edit_intent_wire_name(EditIntent intent);

// Plain substrings of the ASCII-lower-cased prompt; no word boundaries.
bool match_addition_keywords(std::string_view prompt);
EditIntent classify_edit_intent(std::string_view prompt);

// "gpt-image-2" or one of its dated variants ("gpt-image-2-…"), after trimming
// and ASCII lower-casing.
bool is_gpt_image_2_model(const std::optional<std::string>& model);

struct SelectionBox {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct SelectionGuide {
  std::string selection_description;
  std::string selection_guide_image;  // PNG data URL
};

inline constexpr std::uint32_t kGuideLongSide = 1280;

// A mask pixel counts as painted when A > 16 and R + G + B > 50.
inline bool is_selected_pixel(const std::uint8_t* rgba) {
  return rgba[3] > 16 && unsigned{rgba[0]} + rgba[1] + rgba[2] > 50;
}

// The source and the painted mask (data URLs or bare Base64) to the guide:
// the source, standing upright by its Exif orientation as it was shown when
// the mask was painted, with the selected pixels of the mask (stretched to
// the source's upright size) drawn over it, border pixels in cyan and interior ones tinted magenta
// (and made opaque), fitted into kGuideLongSide by area averaging; RGB when
// the source has no alpha. Nothing when no mask pixel is painted. Both
// payloads are Base64-decoded before either image. Throws vq::Error with the
// failure texts the render command returns.
std::optional<SelectionGuide> load_source_and_mask(std::string_view source, std::string_view mask);

// Throws vq::Error("PNG 인코딩 실패: …").
std::string encode_png_data_url(const image::Image& img);

std::string describe_selection_position(const SelectionBox& box, std::uint32_t width, std::uint32_t height);

}  // namespace vq::rendering
