// Synthetic mouse and keyboard input on the host's desktop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace lw::platform {

enum class PointerButton { Left, Middle, Right, Back, Forward };

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Moves the pointer to an absolute desktop position in pixels.
  virtual Result<void> move_pointer(std::int32_t x, std::int32_t y) = 0;
  virtual Result<void> button(PointerButton button, bool down) = 0;
  // Whole wheel notches: positive scrolls down.
  virtual Result<void> scroll_vertical(std::int32_t notches) = 0;
  // Whole wheel notches: positive scrolls right.
  virtual Result<void> scroll_horizontal(std::int32_t notches) = 0;
  // Presses or releases the key of a Windows-style virtual-key code (0x41 'A',
  // 0x0D Enter, 0xA0 left Shift, …); the code is the desktop-neutral key name
  // the host's key map produces.
  virtual Result<void> key(std::uint32_t virtual_key, bool down) = 0;
  // Types UTF-8 text, whatever characters the keyboard layout lacks.
  virtual Result<void> type_text(std::string_view text) = 0;
};

// Opens the input injection of the X display `display` (":N"; empty means
// $DISPLAY). Destroying the injector releases the keys and buttons it holds.
Result<std::unique_ptr<InputInjector>> open_input_injector(const std::string& display);

}  // namespace lw::platform
