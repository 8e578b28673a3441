// A connection to an X server that never ends the process: protocol errors are
// caught by an ErrorTrap on the thread that made the request, and a lost
// connection marks the display as lost instead of calling exit().
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lw::platform::x11 {

class XDisplay {
 public:
  // Connects to `name` (":N"); an empty name means $DISPLAY.
  static Result<std::unique_ptr<XDisplay>> open(const std::string& name);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }
  // True once the connection broke; the object must then be replaced.
  bool lost() const { return lost_.load(); }

 private:
  explicit XDisplay(Display* dpy);
  static void on_connection_lost(Display*, void* self);

  Display* dpy_;
  std::atomic<bool> lost_{false};
};

// While alive, X protocol errors of requests made on this thread are recorded
// here instead of going to Xlib's default handler (which ends the process).
// Traps nest; the innermost one gets the errors.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request so far and reports the
  // first error among them as "`what`: <X error text>".
  Result<void> check(std::string_view what);

 private:
  friend int record_x_error(Display*, XErrorEvent*);
  Display* dpy_;
  ErrorTrap* outer_;
  int error_code_ = 0;
};

}  // namespace lw::platform::x11
