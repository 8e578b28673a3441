#include <cstdio>

#include "main/commands.h"

namespace lw::cli {

int server_command(std::span<char*>) {
  std::fputs("lanternwick server: not available in this build yet.\n", stderr);
  return 1;
}

}  // namespace lw::cli
