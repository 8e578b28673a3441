#include "support/x11/windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>


namespace lw::test {

namespace {

// A window may go while it is looked at: its errors are no test's failure.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Connection {
  explicit Connection(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {
    if (dpy) previous = XSetErrorHandler(ignore_errors);
  }
  ~Connection() {
    if (!dpy) return;
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
  }
  Display* dpy;
  XErrorHandler previous = nullptr;
};

std::string title_of(Display* dpy, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &left, &data) == Success &&
      data) {
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (!title.empty()) return title;
  }
  char* name = nullptr;
  if (!XFetchName(dpy, w, &name) || !name) return {};
  std::string title(name);
  XFree(name);
  return title;
}

std::optional<Window> find(Display* dpy, Window w, const std::string& title) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable && title_of(dpy, w) == title) return w;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) found = find(dpy, children[i], title);
  if (children) XFree(children);
  return found;
}

}  // namespace

std::optional<unsigned long> shown_window_titled(const std::string& display, const std::string& title) {
  Connection c(display);
  if (!c.dpy) return std::nullopt;
  return find(c.dpy, DefaultRootWindow(c.dpy), title);
}

bool ask_window_to_close(const std::string& display, unsigned long window) {
  Connection c(display);
  if (!c.dpy) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(c.dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(c.dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(c.dpy, window, False, NoEventMask, &ev);
  return true;
}

}  // namespace lw::test
