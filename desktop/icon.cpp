#include <cmath>

#include "desktop/shell.hpp"

namespace vq::desktop {

// A dark rounded square with a light "V": 32 x 32 RGBA, 4096 bytes.
GdkPixbuf* default_window_icon() {
  static GdkPixbuf* icon = [] {
    constexpr int n = 32;
    auto* px = static_cast<guchar*>(g_malloc(n * n * 4));
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        guchar* p = px + (y * n + x) * 4;
        // Rounded corners of radius 6.
        double cx = std::clamp(x + 0.5, 6.0, n - 6.0), cy = std::clamp(y + 0.5, 6.0, n - 6.0);
        bool inside = std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= 6.0;
        // The V: two strokes from the top corners to the bottom middle.
        double t = (y - 7) / 18.0;
        bool in_v = t >= 0 && t <= 1 && (std::abs(x - (8 + 8 * t)) < 2.2 || std::abs(x - (24 - 8 * t)) < 2.2);
        p[0] = in_v ? 252 : 24;
        p[1] = in_v ? 252 : 28;
        p[2] = in_v ? 252 : 36;
        p[3] = inside ? 255 : 0;
      }
    return gdk_pixbuf_new_from_data(px, GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4,
                                    [](guchar* data, gpointer) { g_free(data); }, nullptr);
  }();
  return icon;
}

}  // namespace vq::desktop
