// Input injection through the XTEST extension. Keys come as Windows-style
// virtual-key codes and are pressed by their X keysym; characters the keyboard
// map lacks are typed by lending them a key code that carries no symbol.
#include "platform/input_injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <chrono>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "platform/linux/x11/x_display.h"

namespace lw::platform {

namespace {

using x11::ErrorTrap;
using x11::XDisplay;

// Keysyms for a virtual-key code, best first.
std::vector<KeySym> keysyms_for_virtual_key(std::uint32_t vk) {
  if (vk >= 0x30 && vk <= 0x39) return {XK_0 + (vk - 0x30)};
  if (vk >= 0x41 && vk <= 0x5A) return {XK_a + (vk - 0x41)};
  if (vk >= 0x60 && vk <= 0x69) return {XK_KP_0 + (vk - 0x60)};
  if (vk >= 0x70 && vk <= 0x87) return {XK_F1 + (vk - 0x70)};
  switch (vk) {
    case 0x08: return {XK_BackSpace};
    case 0x09: return {XK_Tab};
    case 0x0D: return {XK_Return};
    case 0x13: return {XK_Pause};
    case 0x14: return {XK_Caps_Lock};
    case 0x1B: return {XK_Escape};
    case 0x20: return {XK_space};
    case 0x21: return {XK_Prior};
    case 0x22: return {XK_Next};
    case 0x23: return {XK_End};
    case 0x24: return {XK_Home};
    case 0x25: return {XK_Left};
    case 0x26: return {XK_Up};
    case 0x27: return {XK_Right};
    case 0x28: return {XK_Down};
    case 0x2C: return {XK_Print};
    case 0x2D: return {XK_Insert};
    case 0x2E: return {XK_Delete};
    case 0x5B: return {XK_Super_L};
    case 0x5C: return {XK_Super_R, XK_Super_L};
    case 0x5D: return {XK_Menu};
    case 0x6A: return {XK_KP_Multiply};
    case 0x6B: return {XK_KP_Add};
    case 0x6D: return {XK_KP_Subtract};
    case 0x6E: return {XK_KP_Decimal, XK_KP_Delete};
    case 0x6F: return {XK_KP_Divide};
    case 0x90: return {XK_Num_Lock};
    case 0x91: return {XK_Scroll_Lock};
    case 0xA0: return {XK_Shift_L};
    case 0xA1: return {XK_Shift_R, XK_Shift_L};
    case 0xA2: return {XK_Control_L};
    case 0xA3: return {XK_Control_R, XK_Control_L};
    case 0xA4: return {XK_Alt_L};
    case 0xA5: return {XK_Alt_R, XK_ISO_Level3_Shift, XK_Alt_L};
    case 0xBA: return {XK_semicolon};
    case 0xBB: return {XK_equal};
    case 0xBC: return {XK_comma};
    case 0xBD: return {XK_minus};
    case 0xBE: return {XK_period};
    case 0xBF: return {XK_slash};
    case 0xC0: return {XK_grave};
    case 0xDB: return {XK_bracketleft};
    case 0xDC: return {XK_backslash};
    case 0xDD: return {XK_bracketright};
    case 0xDE: return {XK_apostrophe};
    case 0xE2: return {XK_less};
    default: return {};
  }
}

// The keysym of a typed character; none for control characters that have no key.
std::optional<KeySym> keysym_for_char(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return std::nullopt;
  if (cp < 0x100) return static_cast<KeySym>(cp);  // Latin-1 keysyms are the code points
  return static_cast<KeySym>(0x01000000 | cp);
}

struct KeyPosition {
  KeyCode code = 0;
  int level = 0;  // 0 plain, 1 with Shift
};

// A copy of the core keyboard map, so the level of a keysym is known.
class Keymap {
 public:
  void load(Display* dpy) {
    XDisplayKeycodes(dpy, &min_, &max_);
    int count = max_ - min_ + 1;
    KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_), count, &per_);
    if (syms == nullptr) {
      // The connection broke: no key is known, and every later call fails anyway.
      per_ = 0;
      syms_.clear();
      return;
    }
    syms_.assign(syms, syms + static_cast<std::size_t>(count) * static_cast<std::size_t>(per_));
    XFree(syms);
  }

  // Where `sym` sits at level 0 or 1, preferring level 0.
  std::optional<KeyPosition> find(KeySym sym) const {
    for (int level = 0; level < std::min(per_, 2); ++level) {
      for (int code = min_; code <= max_; ++code) {
        if (at(code, level) == sym) return KeyPosition{static_cast<KeyCode>(code), level};
      }
    }
    return std::nullopt;
  }

  // Key codes that carry no symbol at all: free to lend to characters.
  std::vector<KeyCode> unused_codes() const {
    std::vector<KeyCode> out;
    for (int code = min_; code <= max_; ++code) {
      bool empty = true;
      for (int i = 0; i < per_ && empty; ++i) empty = at(code, i) == NoSymbol;
      if (empty) out.push_back(static_cast<KeyCode>(code));
    }
    return out;
  }

  void set(KeyCode code, KeySym sym) {
    for (int i = 0; i < per_; ++i) slot(code, i) = (i < 2) ? sym : NoSymbol;
  }

 private:
  KeySym at(int code, int i) const { return syms_[static_cast<std::size_t>((code - min_) * per_ + i)]; }
  KeySym& slot(int code, int i) { return syms_[static_cast<std::size_t>((code - min_) * per_ + i)]; }

  int min_ = 8, max_ = 8, per_ = 1;
  std::vector<KeySym> syms_;
};

class XTestInjector final : public InputInjector {
 public:
  explicit XTestInjector(std::unique_ptr<XDisplay> display) : display_(std::move(display)), dpy_(display_->get()) {
    keymap_.load(dpy_);
    spare_ = keymap_.unused_codes();
  }

  ~XTestInjector() override {
    if (display_->lost()) return;
    ErrorTrap trap(dpy_);
    for (auto [vk, code] : held_keys_) XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    for (auto button : held_buttons_) XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    // Give the lent key codes back their empty symbols.
    for (const auto& [sym, code] : lent_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_, code, 2, none, 1);
    }
    (void)trap.check("release held input");
  }

  Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    LW_TRY(usable());
    ErrorTrap trap(dpy_);
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    return finish(trap, "pointer move");
  }

  Result<void> button(PointerButton button, bool down) override {
    LW_TRY(usable());
    unsigned number = x_button(button);
    ErrorTrap trap(dpy_);
    XTestFakeButtonEvent(dpy_, number, down ? True : False, CurrentTime);
    if (down) {
      held_buttons_.insert(number);
    } else {
      held_buttons_.erase(number);
    }
    return finish(trap, "mouse button");
  }

  Result<void> scroll_vertical(std::int32_t notches) override {
    return click_repeatedly(notches > 0 ? 5 : 4, notches);  // 5 scrolls down
  }

  Result<void> scroll_horizontal(std::int32_t notches) override {
    return click_repeatedly(notches > 0 ? 7 : 6, notches);  // 7 scrolls right
  }

  Result<void> key(std::uint32_t vk, bool down) override {
    LW_TRY(usable());
    auto syms = keysyms_for_virtual_key(vk);
    if (syms.empty()) return fail("no key for virtual-key code " + hex(vk));
    std::optional<KeyCode> code;
    if (!down) {
      // Released on the key code it was pressed with, even if the map changed since.
      if (auto it = held_keys_.find(vk); it != held_keys_.end()) code = it->second;
    }
    if (!code) {
      for (KeySym sym : syms) {
        if (auto pos = keymap_.find(sym)) {
          code = pos->code;
          break;
        }
      }
    }
    if (!code) {
      LW_TRY_ASSIGN(code, lend_code(syms.front()));
    }
    ErrorTrap trap(dpy_);
    XTestFakeKeyEvent(dpy_, *code, down ? True : False, CurrentTime);
    if (down) {
      held_keys_[vk] = *code;
    } else {
      held_keys_.erase(vk);
    }
    return finish(trap, "key");
  }

  Result<void> type_text(std::string_view text) override {
    LW_TRY(usable());
    // One round trip for the whole text, not one per character.
    ErrorTrap trap(dpy_);
    // Text comes out exactly as sent: Caps Lock and Shift keys we hold would
    // change its letters, so they are lifted while typing and put back after.
    XkbStateRec state{};
    bool caps_locked = XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask);
    if (caps_locked) XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, 0);
    std::vector<KeyCode> lifted;
    for (auto [vk, code] : held_keys_) {
      if (vk == 0xA0 || vk == 0xA1) {
        XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
        lifted.push_back(code);
      }
    }
    Result<void> typed;
    std::size_t pos = 0;
    while (pos < text.size() && typed) {
      char32_t cp = 0;
      std::size_t bad = 1;
      std::size_t len = utf8::decode(text, pos, &cp, &bad);
      if (len == 0) {
        pos += bad;  // invalid bytes type nothing
        continue;
      }
      pos += len;
      // "\r\n" is one line break.
      if (cp == U'\r' && pos < text.size() && text[pos] == '\n') continue;
      if (auto sym = keysym_for_char(cp)) typed = type_keysym(*sym, cp);
    }
    for (KeyCode code : lifted) XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    if (caps_locked) XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, LockMask);
    auto checked = finish(trap, "typing");
    return typed ? checked : typed;
  }

 private:
  static std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
  }

  static unsigned x_button(PointerButton button) {
    switch (button) {
      case PointerButton::Middle: return 2;
      case PointerButton::Right: return 3;
      case PointerButton::Back: return 8;
      case PointerButton::Forward: return 9;
      case PointerButton::Left: break;
    }
    return 1;
  }

  Result<void> usable() {
    if (display_->lost()) return fail("the connection to the X display was lost");
    return {};
  }

  // Checks the requests' errors, then keeps the key map current (other clients,
  // or we ourselves, may have changed it).
  Result<void> finish(ErrorTrap& trap, std::string_view what) {
    auto r = trap.check(what);
    // A connection that broke on the way took the requests with it.
    LW_TRY(usable());
    bool remapped = false;
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        remapped = remapped || ev.xmapping.request == MappingKeyboard;
      }
    }
    if (remapped) {
      keymap_.load(dpy_);
      spare_ = unlent(keymap_.unused_codes());
    }
    return r;
  }

  std::vector<KeyCode> unlent(std::vector<KeyCode> codes) const {
    std::erase_if(codes, [&](KeyCode c) {
      return std::any_of(lent_.begin(), lent_.end(), [&](const auto& l) { return l.second == c; });
    });
    return codes;
  }

  Result<void> click_repeatedly(unsigned button, std::int32_t notches) {
    LW_TRY(usable());
    std::int64_t count = notches < 0 ? -static_cast<std::int64_t>(notches) : notches;
    ErrorTrap trap(dpy_);
    for (std::int64_t i = 0; i < count; ++i) {
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
    return finish(trap, "wheel");
  }

  // A key code carrying `sym` on both levels, taken from the unused ones (the
  // one lent longest ago when all are in use).
  Result<KeyCode> lend_code(KeySym sym) {
    for (auto it = lent_.begin(); it != lent_.end(); ++it) {
      if (it->first == sym) {
        lent_.splice(lent_.end(), lent_, it);  // most recently used last
        return it->second;
      }
    }
    KeyCode code = 0;
    if (!spare_.empty()) {
      code = spare_.back();
      spare_.pop_back();
    } else if (!lent_.empty()) {
      code = lent_.front().second;
      lent_.pop_front();
      // Programs look a key's symbol up when its event arrives; give them a moment
      // to read the events already sent before this code changes meaning.
      XSync(dpy_, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      return fail("the keyboard map has no free key code for a character");
    }
    KeySym syms[2] = {sym, sym};
    ErrorTrap trap(dpy_);
    XChangeKeyboardMapping(dpy_, code, 2, syms, 1);
    LW_TRY(trap.check("keyboard map change"));
    keymap_.set(code, sym);
    lent_.emplace_back(sym, code);
    return code;
  }

  // Queues the key events of one character; the caller checks for errors.
  Result<void> type_keysym(KeySym sym, char32_t cp) {
    auto pos = keymap_.find(sym);
    std::optional<KeyPosition> shift;
    if (pos && pos->level == 1) {
      shift = keymap_.find(XK_Shift_L);
      if (!shift) pos.reset();
    }
    if (!pos) {
      auto lent = lend_code(sym);
      if (!lent) return fail("no key for U+" + hex(static_cast<std::uint32_t>(cp)).substr(2) + ": " + lent.error());
      pos = KeyPosition{*lent, 0};
    }
    if (shift) XTestFakeKeyEvent(dpy_, shift->code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, pos->code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, pos->code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy_, shift->code, False, CurrentTime);
    return {};
  }

  std::unique_ptr<XDisplay> display_;
  Display* dpy_;
  Keymap keymap_;
  std::vector<KeyCode> spare_;
  std::list<std::pair<KeySym, KeyCode>> lent_;  // least recently used first
  std::map<std::uint32_t, KeyCode> held_keys_;
  std::set<unsigned> held_buttons_;
};

}  // namespace

Result<std::unique_ptr<InputInjector>> open_input_injector(const std::string& display) {
  LW_TRY_ASSIGN(auto connection, XDisplay::open(display));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection->get(), &event_base, &error_base, &major, &minor)) {
    return fail("the X display has no XTEST extension");
  }
  return std::unique_ptr<InputInjector>(new XTestInjector(std::move(connection)));
}

}  // namespace lw::platform
