#pragma once
// An X client of a private display: finds a window by its title, sizes and
// focuses it, presses F8 or F9 in it and reads its pixels. Xlib's macros stay in
// its own source file.
#include <optional>
#include <string>

#include "support/image_fixtures.hpp"

struct _XDisplay;

namespace vq::test {

class XClient {
 public:
  using Window = unsigned long;

  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  // Connected, with the XTest extension for keys.
  bool ok() const { return xtest_; }

  // The viewable top-level window of that title, if there is one.
  std::optional<Window> find(const std::string& title);
  // Moves the window to the screen's corner and gives it that size.
  void place(Window w, int width, int height);
  // Focuses the window and presses and releases F8 (the next step) or F9
  // (the offline start's step).
  void press_f8(Window w) { press(w, false); }
  void press_f9(Window w) { press(w, true); }
  // The window's pixels (or its top-left `width` x `height`), 8-bit RGB;
  // nothing when they cannot be read.
  std::optional<Raster> capture(Window w, int width = 0, int height = 0);

 private:
  void press(Window w, bool f9);
  _XDisplay* d_;
  bool xtest_ = false;
};

}  // namespace vq::test
