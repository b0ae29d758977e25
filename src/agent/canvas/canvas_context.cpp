/*
 * Validates the canvas context that comes with an agent request. Sizes and texts of the cards,
 * selections and layers are checked first, then the optional object evidence and spatial data,
 * each by its own validator. The first failing group decides the error text, and no value means
 * the context passed. The text helpers can also be called separately.
 */
#include "agent/canvas/canvas_context.hpp"

#include <cstdint>

#include "agent/canvas/canvas_spatial.hpp"
#include "agent/canvas/object_evidence.hpp"
#include "util/text.hpp"

namespace vq::agent {

// The limit counts scalars of the untrimmed text, so surrounding spaces use up length. Text that
// is empty or only spaces is refused.
bool is_valid_context_text(std::string_view text, std::size_t max) {
  if (text::trim(text).empty()) return false;
  if (text::scalar_count(text) > max) return false;
  return !text::has_control(text);
}

namespace {

bool is_invisible_format_char(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  // Both ends of a range are included; a single code point is written with equal ends.
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x17B4, 0x17B5},   {0x180E, 0x180E},   {0x200B, 0x200F},
      {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCAF}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const auto& r : kRanges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

}  // namespace

bool contains_invisible_format_chars(std::string_view s) {
  // The loop header has no increment because next_scalar moves `i` past the scalar it reads.
  for (std::size_t i = 0; i < s.size();)
    if (is_invisible_format_char(text::next_scalar(s, i))) return true;
  return false;
}

bool is_valid_bucket_target_text(const CanvasBucketTarget& t) {
  return is_valid_context_text(t.kind, 64) && is_valid_context_text(t.id, 160) && is_valid_context_text(t.name, kCanvasNameMax);
}

namespace {

bool canvas_group_valid(const CanvasContext& c) {
  // The list sizes are tested before any text is read, so an oversized context is refused without
  // walking its entries.
  if (c.components.size() > kCanvasComponentsMax || c.selected_layer_names.size() > kCanvasSelectedMax ||
      c.selected_bucket_targets.size() > kCanvasSelectedMax || c.layers.size() > kCanvasLayersMax)
    return false;
  for (const auto& comp : c.components)
    if (!is_valid_context_text(comp.id, 160) || !is_valid_context_text(comp.name, kCanvasNameMax)) return false;
  for (const auto& name : c.selected_layer_names)
    if (!is_valid_context_text(name, kCanvasNameMax)) return false;
  for (const auto& t : c.selected_bucket_targets)
    if (!is_valid_bucket_target_text(t)) return false;
  for (const auto& layer : c.layers) {
    if (!is_valid_context_text(layer.name, kCanvasNameMax)) return false;
    // A missing count is accepted. A present one must fit a signed 64-bit integer, so
    // 9223372036854775807 is the largest allowed.
    if (layer.object_count && *layer.object_count > static_cast<std::uint64_t>(INT64_MAX)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> validate_canvas_context(const CanvasContext& context, std::string_view platform) {
  if (!canvas_group_valid(context)) return std::string(kCanvasContextInvalid);
  // An absent optional part is skipped, not refused. The platform is passed on because both
  // validators judge their data against it.
  if (context.object_evidence && !validate_object_evidence(*context.object_evidence, platform))
    return std::string(kObjectEvidenceInvalid);
  if (context.spatial && !validate_spatial_context(*context.spatial, platform))
    return std::string(kSpatialContextInvalid);
  return std::nullopt;
}

}  // namespace vq::agent
