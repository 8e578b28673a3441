// Whether a person can answer on the terminal.
#pragma once

namespace lw::platform {

// True when standard input is a terminal (not a pipe, file or /dev/null).
bool stdin_is_terminal();

}  // namespace lw::platform
