// The windows a program shows on an X server, seen from outside as a window
// manager sees them.
#pragma once

#include <optional>
#include <string>

namespace lw::test {

// A shown window of `display` whose title is exactly `title`, if there is one.
std::optional<unsigned long> shown_window_titled(const std::string& display, const std::string& title);

// Asks the window's program to close it, as a window manager's close button
// does (WM_DELETE_WINDOW); false when the display cannot be opened.
bool ask_window_to_close(const std::string& display, unsigned long window);

}  // namespace lw::test
