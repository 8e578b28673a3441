// A message on the screen when the program has no window of its own to say it
// in: a desktop started from the applications menu that cannot start.
#pragma once

#include <string>

namespace lw::platform {

// Shows `text` in a small message window titled `title` and returns once the
// user has closed it, or a stop signal came. False when no display could be
// opened: nothing was shown.
bool show_error_dialog(const std::string& title, const std::string& text);

}  // namespace lw::platform
