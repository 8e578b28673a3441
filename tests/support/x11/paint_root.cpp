#include "support/x11/paint_root.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace lw::test {

bool paint_root(const std::string& display, int width, int height, const RgbAt& rgb_at) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  int screen = DefaultScreen(dpy);
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, 0, nullptr,
                             width, height, 32, 0);
  if (img == nullptr) {
    XCloseDisplay(dpy);
    return false;
  }
  img->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(img->bytes_per_line) * height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto [r, g, b] = rgb_at(x, y);
      XPutPixel(img, x, y, static_cast<unsigned long>(r) << 16 | static_cast<unsigned long>(g) << 8 | b);
    }
  }
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XPutImage(dpy, DefaultRootWindow(dpy), gc, img, 0, 0, 0, 0, width, height);
  XSync(dpy, False);
  XFreeGC(dpy, gc);
  XDestroyImage(img);  // frees the pixel buffer too
  XCloseDisplay(dpy);
  return true;
}

}  // namespace lw::test
