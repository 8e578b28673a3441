// Named loggers (one per module target, e.g. "ostrane_host::video"), all writing to
// standard error. Levels come from SPDLOG_LEVEL, e.g. "info,ostrane_server=debug".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace lw {

// Returns the logger of that name, creating it with the environment's level.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// Text a peer chose, made safe for one log line: control characters (line
// breaks, escapes, also the C1 ones a UTF-8 terminal obeys), a backslash and
// bytes that are no UTF-8 are written as \xNN, each byte of them, so nobody
// can forge or hide log lines.
std::string printable(std::string_view text);

// The same for a whole line for the user whose texts from outside went
// through printable already: only control characters (and bytes that are no
// UTF-8) are written as \xNN; a backslash stays itself, so what printable
// wrote is not escaped twice.
std::string escape_controls(std::string_view text);

// Reads SPDLOG_LEVEL again (called once at program start; loggers made later
// pick it up too).
void init_logging();

}  // namespace lw
