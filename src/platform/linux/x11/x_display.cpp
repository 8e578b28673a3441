#include "platform/linux/x11/x_display.h"

#include <mutex>

#include "core/log.h"

namespace lw::platform::x11 {

namespace {

thread_local ErrorTrap* current_trap = nullptr;

// Xlib calls the error handler on the thread that reads the error's reply,
// which is the thread that made the request and holds the trap.
int handle_x_error(Display* dpy, XErrorEvent* ev);

// Xlib's default for a broken connection prints and exits; returning here hands
// over to the display's exit handler, which only marks the display as lost.
int handle_io_error(Display*) { return 0; }

void install_error_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(handle_x_error);
    XSetIOErrorHandler(handle_io_error);
  });
}

}  // namespace

int record_x_error(Display* dpy, XErrorEvent* ev) {
  ErrorTrap* trap = current_trap;
  if (trap != nullptr && trap->dpy_ == dpy) {
    if (trap->error_code_ == 0) trap->error_code_ = ev->error_code;
    return 0;
  }
  char text[128] = {};
  XGetErrorText(dpy, ev->error_code, text, sizeof text);
  lw::logger("lanternwick::x11")
      ->debug("X error outside a trap: {} (request {})", text, static_cast<int>(ev->request_code));
  return 0;
}

namespace {
int handle_x_error(Display* dpy, XErrorEvent* ev) { return record_x_error(dpy, ev); }
}  // namespace

Result<std::unique_ptr<XDisplay>> XDisplay::open(const std::string& name) {
  install_error_handler_once();
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (dpy == nullptr) {
    const char* shown = XDisplayName(name.empty() ? nullptr : name.c_str());
    return fail(std::string("cannot open X display \"") + (shown ? shown : "") + "\"");
  }
  return std::unique_ptr<XDisplay>(new XDisplay(dpy));
}

XDisplay::XDisplay(Display* dpy) : dpy_(dpy) {
  XSetIOErrorExitHandler(dpy_, &XDisplay::on_connection_lost, this);
}

XDisplay::~XDisplay() { XCloseDisplay(dpy_); }

void XDisplay::on_connection_lost(Display*, void* self) {
  // Returning (instead of exiting) leaves the display dead but the process alive.
  static_cast<XDisplay*>(self)->lost_.store(true);
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), outer_(current_trap) { current_trap = this; }

ErrorTrap::~ErrorTrap() {
  XSync(dpy_, False);
  current_trap = outer_;
}

Result<void> ErrorTrap::check(std::string_view what) {
  XSync(dpy_, False);
  if (error_code_ == 0) return {};
  char text[128] = {};
  XGetErrorText(dpy_, error_code_, text, sizeof text);
  error_code_ = 0;
  return fail(std::string(what) + ": " + text);
}

}  // namespace lw::platform::x11
