// `lanternwick wake MAC [BROADCAST]`: sends one wake-on-LAN packet.
#include <cstdio>
#include <string>

#include "core/log.h"
#include "main/commands.h"
#include "main/options.h"
#include "net/wake_on_lan.h"

namespace lw::cli {

namespace {

constexpr const char* kHelp =
    "Usage: lanternwick wake MAC [BROADCAST]\n"
    "Wakes a PC on the local network with one wake-on-LAN packet to UDP port 9.\n"
    "\n"
    "Arguments:\n"
    "  MAC        the network card's address, e.g. 00:11:22:AA:BB:CC\n"
    "  BROADCAST  the IPv4 broadcast address of its network (default 255.255.255.255)\n"
    "\n"
    "Options:\n"
    "  -h, --help show this text\n";

constexpr OptionSpec kOptions[] = {{"--help", false, "-h"}};

int usage_error(std::string_view what) {
  if (what.ends_with('.')) what.remove_suffix(1);  // the address checks' sentences end with one
  std::fprintf(stderr, "lanternwick wake: %.*s. Try 'lanternwick wake --help'.\n", static_cast<int>(what.size()),
               what.data());
  return 2;
}

}  // namespace

int wake_command(std::span<char*> args) {
  auto read = read_options(args, kOptions);
  if (!read) return usage_error(read.error());
  if (read->has("--help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const auto& words = read->operands;
  if (words.empty()) return usage_error("the MAC address is missing");
  if (words.size() > 2) return usage_error("unexpected '" + lw::printable(words[2]) + "'");
  const std::string broadcast = words.size() == 2 ? words[1] : "255.255.255.255";
  // Both addresses are part of the command line: a malformed one refuses it.
  auto target = net::parse_wake_target(words[0], broadcast);
  if (!target) return usage_error(target.error());
  auto sent = net::send_wake(*target);
  if (!sent) {
    std::fprintf(stderr, "lanternwick wake: %s\n", sent.error().c_str());
    return 1;
  }
  std::printf("Wake-on-LAN packet sent.\n");
  return 0;
}

}  // namespace lw::cli
