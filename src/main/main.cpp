// The lanternwick program: one executable, several roles chosen by the first word.
#include <cstdio>
#include <span>
#include <string_view>

#include "app/identity.h"
#include "core/log.h"
#include "desktop/program.h"
#include "main/commands.h"

namespace {

constexpr const char* kHelp =
    "Lanternwick: remote desktop.\n"
    "\n"
    "Usage:\n"
    "  lanternwick [--background] [--headless]\n"
    "      Run the desktop: the tray, the main window and the host. Without a\n"
    "      display (or with --headless) it runs without windows and prints\n"
    "      what 'lanternwick host' prints. --background starts with the main\n"
    "      window hidden.\n"
    "  lanternwick server [--listen ADDR:PORT] [--data DIR]\n"
    "      Run the rendezvous server in the foreground\n"
    "      (default 0.0.0.0:21118, data in the config folder's 'server').\n"
    "  lanternwick host [--server URL]\n"
    "      Run the host without windows; with no server configured it runs\n"
    "      one in-process on port 21118. --server is for this run only.\n"
    "  lanternwick host --set-password | --clear-password | --approval on|off |\n"
    "                   --two-factor setup|off | --show\n"
    "      Change or show the host's access settings, then exit.\n"
    "  lanternwick --version\n"
    "      Show the version.\n"
    "  lanternwick discover [--json] [ID | ADDRESS]\n"
    "      List the rendezvous servers on the local network, or find the\n"
    "      server through which a partner id or address is reached.\n"
    "  lanternwick wake MAC [BROADCAST]\n"
    "      Wake a PC on the local network (broadcast 255.255.255.255 by default).\n"
    "  lanternwick --help\n"
    "      Show this text.\n";

}  // namespace

int main(int argc, char** argv) {
  lw::init_logging();
  std::span<char*> args(argv + 1, argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  std::string_view first = args.empty() ? std::string_view{} : std::string_view(args[0]);
  if (first == "server") return lw::cli::server_command(args.subspan(1));
  if (first == "host") return lw::cli::host_command(args.subspan(1));
  if (first == "--version") {
    std::printf("%s %s\n", lw::app::kProductName.data(), lw::app::kVersionText.data());
    return 0;
  }
  if (first == "wake") return lw::cli::wake_command(args.subspan(1));
  if (first == "discover") return lw::cli::discover_command(args.subspan(1));
  if (first.empty() || first == "--background" || first == "--headless") return lw::desktop::desktop_command(args);
  if (first == "--help" || first == "-h" || first == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::fprintf(stderr, "lanternwick: unknown command '%.*s'. Try 'lanternwick --help'.\n",
               static_cast<int>(first.size()), first.data());
  return 2;
}
