// `lanternwick wake MAC [BROADCAST]`: sends one wake-on-LAN packet.
#include <cstdio>
#include <string>

#include "main/commands.h"
#include "net/wake_on_lan.h"

namespace lw::cli {

namespace {
constexpr const char* kUsage = "Usage: lanternwick wake MAC [BROADCAST]  (BROADCAST defaults to 255.255.255.255)";
}  // namespace

int wake_command(std::span<char*> args) {
  if (args.size() == 1 && (std::string_view(args[0]) == "--help" || std::string_view(args[0]) == "-h")) {
    std::puts(kUsage);
    return 0;
  }
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  const std::string broadcast = args.size() == 2 ? args[1] : "255.255.255.255";
  auto sent = net::wake_on_lan(args[0], broadcast);
  if (!sent) {
    std::fprintf(stderr, "%s\n", sent.error().c_str());
    return 1;
  }
  std::printf("Wake-on-LAN packet sent.\n");
  return 0;
}

}  // namespace lw::cli
