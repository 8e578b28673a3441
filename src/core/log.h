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
// breaks, escapes) are written as \xNN so nobody can forge or hide log lines.
std::string printable(std::string_view text);

// Reads SPDLOG_LEVEL again (called once at program start; loggers made later
// pick it up too).
void init_logging();

}  // namespace lw
