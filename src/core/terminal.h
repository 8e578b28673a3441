// Standard output and standard error often share one terminal. Everything the
// program writes there line by line (the lines for the user, the log lines)
// goes through write_terminal, so one never cuts into another.
#pragma once

#include <cstdio>
#include <string_view>

namespace lw {

// Writes `text` (whole lines, each with its line end) to `stream` (stdout or
// stderr) in one write, one text at a time across both streams.
void write_terminal(std::FILE* stream, std::string_view text);

}  // namespace lw
