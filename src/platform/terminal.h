// Whether a person can answer on the terminal, and reading what they type.
#pragma once

#include <optional>
#include <string>

namespace lw::platform {

// True when standard input is a terminal (not a pipe, file or /dev/null).
bool stdin_is_terminal();

enum class StandardInput {
  NotTerminal,    // a pipe, a file, /dev/null
  OwnTerminal,    // this program's controlling terminal
  OtherTerminal,  // a terminal this program does not control (`setsid PROGRAM`
                  // from a shell): its shell reads it, this program must not
};
StandardInput standard_input();

// One line from standard input without its line end; with a terminal, what is
// typed is not shown (for passwords). nullopt at the end of the input.
std::optional<std::string> read_hidden_line();

}  // namespace lw::platform
