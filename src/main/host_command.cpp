#include <cstdio>

#include "main/commands.h"

namespace lw::cli {

int host_command(std::span<char*>) {
  std::fputs("lanternwick host: not available in this build yet.\n", stderr);
  return 1;
}

}  // namespace lw::cli
