// The program's commands; each returns the process exit code.
#pragma once

#include <span>

namespace lw::cli {

int server_command(std::span<char*> args);
int host_command(std::span<char*> args);
int wake_command(std::span<char*> args);
int discover_command(std::span<char*> args);

}  // namespace lw::cli
