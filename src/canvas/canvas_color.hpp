#pragma once
#include <array>
#include <string_view>

namespace vq::canvas {

// The colours a card, group or note on the canvas may take.
inline constexpr std::array<std::string_view, 8> kCanvasColors = {"yellow", "orange", "violet", "green",
                                                                  "teal",   "pink",   "blue",   "gray"};

// Exact, byte-for-byte membership: no trimming, no case folding. Callers that
// accept other spellings clean the text first.
bool is_canvas_color(std::string_view s);

}  // namespace vq::canvas
