// The desktop facilities the input thread owns.
#pragma once

#include <memory>
#include <string>

#include "platform/clipboard.h"
#include "platform/input_injector.h"

namespace lw::screen {

// Either may be missing when the desktop does not offer it; input then fails
// (logged at debug) and the clipboard stays unused.
struct InputBackends {
  std::unique_ptr<platform::InputInjector> injector;
  std::unique_ptr<platform::Clipboard> clipboard;
};

// Opens both on the X display `display` (empty: $DISPLAY), logging a warning
// for each one that cannot be had.
InputBackends open_input_backends(const std::string& display = {});

}  // namespace lw::screen
