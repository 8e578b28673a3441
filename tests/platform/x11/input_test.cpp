// gtest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include "platform/input_injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <memory>
#include <string>
#include <vector>

#include "support/x11/xvfb.h"

namespace {

using lw::platform::PointerButton;

// A full-screen window of the test's own connection with the keyboard focus,
// recording the pointer and key events the injector causes.
class Probe {
 public:
  explicit Probe(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    Window root = DefaultRootWindow(dpy_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    win_ = XCreateWindow(dpy_, root, 0, 0, static_cast<unsigned>(DisplayWidth(dpy_, 0)),
                         static_cast<unsigned>(DisplayHeight(dpy_, 0)), 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~Probe() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  Display* dpy() const { return dpy_; }

  // Everything that arrived so far (the injector has synced, so its events are
  // ahead of this round trip's reply).
  std::vector<XEvent> events() {
    XSync(dpy_, False);
    std::vector<XEvent> out;
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        continue;
      }
      out.push_back(ev);
    }
    return out;
  }

  // "press 1", "release 3", … for every button event.
  std::vector<std::string> buttons() {
    std::vector<std::string> out;
    for (auto& ev : events()) {
      if (ev.type == ButtonPress) out.push_back("press " + std::to_string(ev.xbutton.button));
      if (ev.type == ButtonRelease) out.push_back("release " + std::to_string(ev.xbutton.button));
    }
    return out;
  }

  // The keysym of every key press as the modifiers in force make it.
  std::vector<KeySym> pressed_keysyms(bool skip_modifiers = true) {
    std::vector<KeySym> out;
    for (auto& ev : events()) {
      if (ev.type != KeyPress) continue;
      KeySym sym = NoSymbol;
      char buf[16];
      XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      if (skip_modifiers && IsModifierKey(sym)) continue;
      out.push_back(sym);
    }
    return out;
  }

 private:
  Display* dpy_;
  Window win_ = 0;
};

class XTestInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok());
    ASSERT_TRUE(probe.ok());
    auto opened = lw::platform::open_input_injector(xvfb.display());
    ASSERT_TRUE(opened.ok()) << opened.error();
    injector = std::move(opened).value();
    // Into the probe window, so its buttons and keys land there.
    ASSERT_TRUE(injector->move_pointer(10, 10).ok());
  }

  lw::test::Xvfb xvfb{640, 480};
  Probe probe{xvfb.display()};
  std::unique_ptr<lw::platform::InputInjector> injector;
};

TEST_F(XTestInputTest, MovesThePointerToAbsolutePositions) {
  for (auto [x, y] : {std::pair{100, 200}, std::pair{0, 0}, std::pair{639, 479}}) {
    ASSERT_TRUE(injector->move_pointer(x, y).ok());
    Window root, child;
    int root_x = -1, root_y = -1, win_x, win_y;
    unsigned mask;
    XQueryPointer(probe.dpy(), DefaultRootWindow(probe.dpy()), &root, &child, &root_x, &root_y, &win_x, &win_y,
                  &mask);
    EXPECT_EQ(root_x, x);
    EXPECT_EQ(root_y, y);
  }
}

TEST_F(XTestInputTest, ClicksButtonsAndTurnsTheWheel) {
  probe.events();
  ASSERT_TRUE(injector->button(PointerButton::Left, true).ok());
  ASSERT_TRUE(injector->button(PointerButton::Left, false).ok());
  ASSERT_TRUE(injector->button(PointerButton::Right, true).ok());
  ASSERT_TRUE(injector->button(PointerButton::Right, false).ok());
  ASSERT_TRUE(injector->button(PointerButton::Middle, true).ok());
  ASSERT_TRUE(injector->button(PointerButton::Middle, false).ok());
  ASSERT_TRUE(injector->button(PointerButton::Back, true).ok());
  ASSERT_TRUE(injector->button(PointerButton::Back, false).ok());
  ASSERT_TRUE(injector->button(PointerButton::Forward, true).ok());
  ASSERT_TRUE(injector->button(PointerButton::Forward, false).ok());
  ASSERT_TRUE(injector->scroll_vertical(2).ok());    // down
  ASSERT_TRUE(injector->scroll_vertical(-1).ok());   // up
  ASSERT_TRUE(injector->scroll_horizontal(1).ok());  // right
  ASSERT_TRUE(injector->scroll_horizontal(-1).ok());
  EXPECT_EQ(probe.buttons(),
            (std::vector<std::string>{"press 1", "release 1", "press 3", "release 3", "press 2", "release 2",
                                      "press 8", "release 8", "press 9", "release 9", "press 5", "release 5",
                                      "press 5", "release 5", "press 4", "release 4", "press 7", "release 7",
                                      "press 6", "release 6"}));
}

TEST_F(XTestInputTest, PressesKeysByVirtualKeyCode) {
  probe.events();
  ASSERT_TRUE(injector->key(0x41, true).ok());  // A
  ASSERT_TRUE(injector->key(0x41, false).ok());
  ASSERT_TRUE(injector->key(0xA0, true).ok());  // left Shift held …
  ASSERT_TRUE(injector->key(0x32, true).ok());  // … with 2
  ASSERT_TRUE(injector->key(0x32, false).ok());
  ASSERT_TRUE(injector->key(0xA0, false).ok());
  ASSERT_TRUE(injector->key(0x0D, true).ok());
  ASSERT_TRUE(injector->key(0x0D, false).ok());
  ASSERT_TRUE(injector->key(0x70, true).ok());  // F1
  ASSERT_TRUE(injector->key(0x70, false).ok());
  EXPECT_EQ(probe.pressed_keysyms(), (std::vector<KeySym>{XK_a, XK_at, XK_Return, XK_F1}));
  EXPECT_FALSE(injector->key(0xFF, true).ok());  // no such key
}

TEST_F(XTestInputTest, TypesAnyUnicodeText) {
  probe.events();
  // Plain, shifted, Latin-1 and characters no key of the layout carries.
  ASSERT_TRUE(injector->type_text("aB é€ж😀\r\n").ok());
  EXPECT_EQ(probe.pressed_keysyms(),
            (std::vector<KeySym>{XK_a, XK_B, XK_space, XK_eacute, 0x010020AC, 0x01000436, 0x0101F600, XK_Return}));
}

TEST_F(XTestInputTest, TypedTextIgnoresCapsLockAndHeldShift) {
  XkbLockModifiers(probe.dpy(), XkbUseCoreKbd, LockMask, LockMask);
  XSync(probe.dpy(), False);
  ASSERT_TRUE(injector->key(0xA0, true).ok());  // the viewer holds Shift
  probe.events();
  ASSERT_TRUE(injector->type_text("aB1").ok());
  EXPECT_EQ(probe.pressed_keysyms(), (std::vector<KeySym>{XK_a, XK_B, XK_1}));
  // Both are as they were afterwards.
  XkbStateRec state{};
  ASSERT_EQ(XkbGetState(probe.dpy(), XkbUseCoreKbd, &state), Success);
  EXPECT_TRUE(state.locked_mods & LockMask);
  EXPECT_TRUE(state.mods & ShiftMask);
}

TEST_F(XTestInputTest, ReleasesHeldKeysWhenClosed) {
  ASSERT_TRUE(injector->key(0xA2, true).ok());  // left Control
  ASSERT_TRUE(injector->button(PointerButton::Left, true).ok());
  probe.events();
  injector.reset();
  int releases = 0;
  for (auto& ev : probe.events()) releases += (ev.type == KeyRelease || ev.type == ButtonRelease);
  EXPECT_EQ(releases, 2);
}

}  // namespace
