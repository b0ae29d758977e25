/*
 * Looks a colour name up in the canvas palette by linear search.
 */
#include "canvas/canvas_color.hpp"

#include <algorithm>

namespace vq::canvas {

bool is_canvas_color(std::string_view s) {
  return std::find(kCanvasColors.begin(), kCanvasColors.end(), s) != kCanvasColors.end();
}

}  // namespace vq::canvas
