#include "platform/terminal.h"

#include <unistd.h>

namespace lw::platform {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace lw::platform
