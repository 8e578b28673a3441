// A window covering the X screen that turns to the other of two colours at each button
// press, as fast as an application could repaint. It prints "ready" once mapped and
// "press <n>" after each repaint so the benchmark can follow along.
//
//   viewer_probe #rrggbb #rrggbb      (DISPLAY names the X server)
#include <X11/Xlib.h>

#include <cstdio>

namespace {

unsigned long colour_of(Display* dpy, const char* spec) {
  XColor colour{};
  Colormap map = DefaultColormap(dpy, DefaultScreen(dpy));
  if (!XParseColor(dpy, map, spec, &colour) || !XAllocColor(dpy, map, &colour)) return 0;
  return colour.pixel;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: viewer_probe FIRST_COLOUR SECOND_COLOUR\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "viewer_probe: cannot open the X display\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const unsigned long colours[2] = {colour_of(dpy, argv[1]), colour_of(dpy, argv[2])};
  const unsigned width = DisplayWidth(dpy, screen);
  const unsigned height = DisplayHeight(dpy, screen);

  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no window manager on the bench's X server; place it exactly
  attrs.background_pixel = colours[0];
  attrs.event_mask = ButtonPressMask | ExposureMask;
  Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, width, height, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                             &attrs);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XMapRaised(dpy, win);
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);

  unsigned presses = 0;
  auto paint = [&] {
    XSetForeground(dpy, gc, colours[presses % 2]);
    XFillRectangle(dpy, win, gc, 0, 0, width, height);
  };
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == Expose && ev.xexpose.count == 0) {
      paint();
      XFlush(dpy);
    } else if (ev.type == ButtonPress) {
      ++presses;
      paint();
      XSync(dpy, False);  // painted on the server before it is reported
      std::printf("press %u\n", presses);
      std::fflush(stdout);
    }
  }
}
