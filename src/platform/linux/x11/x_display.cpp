#include "platform/linux/x11/x_display.h"

#include <unistd.h>

#include <csetjmp>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/log.h"

namespace lw::platform::x11 {

namespace {

thread_local ErrorTrap* current_trap = nullptr;

// Xlib calls the error handler on the thread that reads the error's reply,
// which is the thread that made the request and holds the trap.
int handle_x_error(Display* dpy, XErrorEvent* ev);

// While this thread is inside XOpenDisplay: where to go back to when the new
// connection breaks. That display has no exit handler of ours yet, and Xlib's
// default one ends the process.
thread_local std::jmp_buf* opening_jump = nullptr;
thread_local Display* broke_while_opening = nullptr;

// Xlib's default for a broken connection prints and exits; returning here hands
// over to the display's exit handler, which only marks the display as lost.
int handle_io_error(Display* dpy) {
  if (opening_jump != nullptr) {
    broke_while_opening = dpy;
    std::longjmp(*opening_jump, 1);  // skips only Xlib's and xcb's own C frames
  }
  return 0;
}

// Xlib takes the display's user lock for the exit it expects; without the
// exit, the lock is released again.
void release_after_io_error(Display* dpy, void*) { XUnlockDisplay(dpy); }

// XOpenDisplay, returning null also when the connection breaks during its first
// requests. Nothing in this frame needs destroying, so the jump back is sound.
Display* open_display(const char* name, bool* broke) {
  std::jmp_buf jump;
  if (setjmp(jump) != 0) {
    opening_jump = nullptr;
    // Left mid-request, the display cannot be taken apart by Xlib any more:
    // its socket is closed and its memory kept (a rare, small loss).
    static std::mutex abandoned_mu;
    static auto* abandoned = new std::vector<Display*>();  // never destroyed: kept means kept
    ::close(ConnectionNumber(broke_while_opening));
    {
      std::lock_guard lock(abandoned_mu);
      abandoned->push_back(broke_while_opening);
    }
    broke_while_opening = nullptr;
    *broke = true;
    return nullptr;
  }
  opening_jump = &jump;
  Display* dpy = XOpenDisplay(name);
  opening_jump = nullptr;
  return dpy;
}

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
  if (name.empty()) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return fail("DISPLAY is not set (no X display to connect to)");
  }
  install_error_handler_once();
  bool broke = false;
  Display* dpy = open_display(name.empty() ? nullptr : name.c_str(), &broke);
  if (dpy == nullptr) {
    const char* shown = XDisplayName(name.empty() ? nullptr : name.c_str());
    return fail(std::string(broke ? "connection to X display \"" : "cannot open X display \"") +
                (shown ? shown : "") + (broke ? "\" broke while opening" : "\""));
  }
  return std::unique_ptr<XDisplay>(new XDisplay(dpy));
}

XDisplay::XDisplay(Display* dpy) : dpy_(dpy) {
  XSetIOErrorExitHandler(dpy_, &XDisplay::on_connection_lost, this);
}

XDisplay::~XDisplay() { XCloseDisplay(dpy_); }

void XDisplay::on_connection_lost(Display* dpy, void* self) {
  // Returning (instead of exiting) leaves the display dead but the process alive.
  static_cast<XDisplay*>(self)->lost_.store(true);
  // Held, the user lock would make any other thread that closes the display
  // wait forever.
  release_after_io_error(dpy, nullptr);
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), outer_(current_trap) { current_trap = this; }

namespace {

// Waits for the server to handle every request so far, unless it already has:
// once the answer to the last request is in, so are the errors of all before.
void sync_unless_answered(Display* dpy) {
  if (LastKnownRequestProcessed(dpy) != NextRequest(dpy) - 1) XSync(dpy, False);
}

}  // namespace

ErrorTrap::~ErrorTrap() {
  sync_unless_answered(dpy_);
  current_trap = outer_;
}

Result<void> ErrorTrap::check(std::string_view what) {
  sync_unless_answered(dpy_);
  if (error_code_ == 0) return {};
  char text[128] = {};
  XGetErrorText(dpy_, error_code_, text, sizeof text);
  error_code_ = 0;
  return fail(std::string(what) + ": " + text);
}

}  // namespace lw::platform::x11
