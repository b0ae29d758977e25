/*
 * Drives windows on an X display through Xlib and turns a window's contents into 8-bit RGB
 * samples. The constructor opens the one connection that the other methods share, and they use it
 * without a null check, so ok() must be true before any of them is called. A window id from find()
 * is then passed to the placing, key and capture calls. Errors that the server reports are
 * swallowed, so a request on a vanished window simply has no effect.
 */
#include "x_client.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>

namespace vq::test {

XClient::XClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
  // A window that goes away while the tree is walked (GTK's short-lived
  // start-up windows) is an error to skip, not a reason to exit.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  int event = 0, error = 0, major = 0, minor = 0;
  // The short circuit keeps a null display away from Xlib, so xtest_ being true also means that d_
  // is open.
  xtest_ = d_ && XTestQueryExtension(d_, &event, &error, &major, &minor);
}

XClient::~XClient() {
  if (d_) XCloseDisplay(d_);
}

std::optional<XClient::Window> XClient::find(const std::string& title) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  // Only direct children of the root are tried, and the first match ends the search.
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a{};
    char* name = nullptr;
    // The tests run in this order so that a name is allocated only for a viewable window, and then
    // freed below.
    if (XGetWindowAttributes(d_, children[i], &a) && a.map_state == IsViewable && XFetchName(d_, children[i], &name) &&
        name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

void XClient::place(Window w, int width, int height) {
  XMoveResizeWindow(d_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  // Waits until the server has handled the resize; the window's owner may still have to redraw.
  XSync(d_, False);
}

void XClient::press(Window w, bool f9) {
  // Faked keys go to whichever window has the focus, so this has to come first.
  XSetInputFocus(d_, w, RevertToParent, CurrentTime);
  const KeyCode code = XKeysymToKeycode(d_, f9 ? XK_F9 : XK_F8);
  XTestFakeKeyEvent(d_, code, True, CurrentTime);
  XTestFakeKeyEvent(d_, code, False, CurrentTime);
  XSync(d_, False);
}

std::optional<Raster> XClient::capture(Window w, int width, int height) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return std::nullopt;
  // Clips but never enlarges: asking for 1000 of an 800 wide window gives 800, and 0 keeps the
  // full size.
  if (width > 0) a.width = std::min(a.width, width);
  if (height > 0) a.height = std::min(a.height, height);
  XImage* image =
      XGetImage(d_, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Raster r;
  r.width = static_cast<std::uint32_t>(a.width);
  r.height = static_cast<std::uint32_t>(a.height);
  r.samples.resize(std::size_t{r.width} * r.height * 3);
  auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint16_t {
    if (!mask) return 0;
    const int shift = __builtin_ctzl(mask);
    // Scales a channel of any depth to 0..255. With mask 0xF800 the shift is 11 and the maximum
    // 31, so a raw 16 becomes 16 * 255 / 31 = 131.
    return static_cast<std::uint16_t>(((pixel & mask) >> shift) * 255 / (mask >> shift));
  };
  // 32-bit pixels in this machine's byte order (Xvfb's depth 24) are read
  // in place; anything else through Xlib, pixel by pixel.
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  std::size_t i = 0;
  for (int y = 0; y < a.height; ++y) {
    // Rows are found by bytes_per_line because they may be padded; the pointer is read only when
    // direct is true.
    const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + std::size_t(y) * image->bytes_per_line);
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = direct ? row[x] : XGetPixel(image, x, y);
      r.samples[i++] = channel(p, image->red_mask);
      r.samples[i++] = channel(p, image->green_mask);
      r.samples[i++] = channel(p, image->blue_mask);
    }
  }
  XDestroyImage(image);
  return r;
}

}  // namespace vq::test
