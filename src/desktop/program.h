// The bare `lanternwick` command: the desktop. With a display it runs the
// windows and the tray; without one (no DISPLAY, or --headless) it runs the same
// machinery and prints what `lanternwick host` prints.
#pragma once

#include <span>

namespace lw::desktop {

int desktop_command(std::span<char*> args);

}  // namespace lw::desktop
