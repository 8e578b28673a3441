// The lanternwick program: one executable, several roles chosen by the first word.
#include <cstdio>
#include <span>
#include <string_view>

#include "app/identity.h"
#include "core/log.h"
#include "desktop/program.h"
#include "main/commands.h"
#include "platform/stop_signals.h"

namespace {

// Also the source of the manual page (help2man reads it at build time), so its
// sections and option lines keep help2man's layout.
constexpr const char* kHelp =
    "Usage: lanternwick [--background] [--headless]\n"
    "  or:  lanternwick COMMAND [ARGUMENT]...\n"
    "  or:  lanternwick --help | --version\n"
    "Lanternwick is a remote desktop: a host that lets a partner see and control\n"
    "this PC, a viewer of other PCs, and the rendezvous server that pairs them.\n"
    "\n"
    "Without a command it runs the desktop: the tray, the main window and the\n"
    "host. Without a display (DISPLAY unset) it runs without windows and prints\n"
    "what 'lanternwick host' prints. One desktop runs per user: a second start\n"
    "brings the first one's main window forward and ends. Switches the desktop\n"
    "does not know are ignored.\n"
    "\n"
    "      --background    start with the main window hidden (as at login)\n"
    "      --headless      run without windows or tray, also with a display\n"
    "  -h, --help          show this text ('lanternwick COMMAND --help' shows a\n"
    "                      command's own)\n"
    "      --version       show the version\n"
    "\n"
    "Commands:\n"
    "  host                run the host without windows, or change its access\n"
    "                      settings\n"
    "  server              run the rendezvous server in the foreground\n"
    "  discover            find Lanternwick servers and partners on the local\n"
    "                      network\n"
    "  wake                wake a PC on the local network (wake-on-LAN)\n"
    "  help [COMMAND]      show this text, or a command's\n"
    "\n"
    "Host:\n"
    "  lanternwick host [--server URL] [--no-direct] [--expose | --no-expose]\n"
    "\n"
    "  Runs the host without windows until SIGINT, SIGTERM or SIGHUP, printing\n"
    "  its 'ID:', 'Password:' and 'Viewer:' lines and status changes, and asking\n"
    "  approval questions on the terminal when it has one.\n"
    "      --server URL    the rendezvous server for this run only (never saved);\n"
    "                      without it and with no server configured, the host\n"
    "                      runs one in-process on port 21118\n"
    "      --no-direct     for this run, answer no viewer's offer of a direct\n"
    "                      (WebRTC) connection\n"
    "      --expose        make the in-process server reachable from the\n"
    "                      internet through a tunnel (saved)\n"
    "      --no-expose     stop doing so (saved)\n"
    "\n"
    "  lanternwick host --set-password | --clear-password | --show\n"
    "  lanternwick host --approval on|off | --two-factor setup|off\n"
    "\n"
    "  Changes or shows one access setting in host.json, then exits (stop a\n"
    "  running host first: it would write over the change).\n"
    "      --set-password  ask twice for a permanent password (at least 8\n"
    "                      characters) and store it salted and hashed\n"
    "      --clear-password\n"
    "                      remove the permanent password\n"
    "      --approval on|off\n"
    "                      whether a viewer who typed the one-time password must\n"
    "                      be accepted on this PC\n"
    "      --two-factor setup|off\n"
    "                      add an authenticator app as a second factor (prints\n"
    "                      its QR code and recovery codes), or remove it\n"
    "      --show          print the id, the server and which settings are set\n"
    "\n"
    "Server:\n"
    "  lanternwick server [--listen ADDR:PORT] [--data DIR]\n"
    "\n"
    "  Runs the rendezvous server in the foreground until SIGINT, SIGTERM or\n"
    "  SIGHUP.\n"
    "      --listen ADDR:PORT\n"
    "                      where to accept hosts, viewers and browsers (default\n"
    "                      0.0.0.0:21118; IPv6 as [ADDR]:PORT)\n"
    "      --data DIR      the folder of hosts.json, audit.log and admin_token\n"
    "                      (default: 'server' beside host.json); one server at a\n"
    "                      time uses a folder\n"
    "\n"
    "Discover:\n"
    "  lanternwick discover [--json] [ID | ADDRESS]\n"
    "\n"
    "  Lists the Lanternwick servers that answer on the local network or, given\n"
    "  a partner's id (6 to 12 digits) or IP address, the server through which\n"
    "  that partner is reached.\n"
    "      --json          print the answers as one JSON array\n"
    "\n"
    "Wake:\n"
    "  lanternwick wake MAC [BROADCAST]\n"
    "\n"
    "  Sends one wake-on-LAN packet for the network card MAC (e.g.\n"
    "  00:11:22:AA:BB:CC) to UDP port 9 of BROADCAST (default 255.255.255.255).\n"
    "\n"
    "Environment:\n"
    "  DISPLAY             the X display whose screen the host shares\n"
    "  OSTRANE_TEST_PATTERN=1\n"
    "                      share a moving test picture instead of the screen\n"
    "  LANTERNWICK_SERVER_PORT\n"
    "                      the port of the desktop's in-process server\n"
    "                      (default 21118; 0: one the system picks)\n"
    "  OSTRANE_ADMIN_TOKEN\n"
    "                      the server's admin token (else the admin_token file)\n"
    "  OSTRANE_TRUST_PROXY=1\n"
    "                      the server takes each client's address from the\n"
    "                      last X-Forwarded-For element (behind one reverse\n"
    "                      proxy, which adds it)\n"
    "  SPDLOG_LEVEL        log levels, e.g. 'info,ostrane_server=debug' (logs go\n"
    "                      to standard error)\n"
    "\n"
    "Files:\n"
    "  ~/.config/Lanternwick/host.json\n"
    "                      the host's settings (under $XDG_CONFIG_HOME when set)\n"
    "  ~/.config/Lanternwick/server/\n"
    "                      the server's hosts.json, audit.log and admin_token\n"
    "\n"
    "Exit status:\n"
    "  0 when the command did what it was asked, 1 when it failed, 2 when its\n"
    "  command line was refused.\n";

void print_help() { std::fputs(kHelp, stdout); }

// The desktop reads only its own switches, but a user asking for help gets it.
bool asks_for_help(std::span<char*> args) {
  for (std::string_view a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

// `lanternwick help [COMMAND]`.
int help_command(std::span<char*> args) {
  if (args.empty()) {
    print_help();
    return 0;
  }
  static char help_flag[] = "--help";
  char* help_args[] = {help_flag};
  const std::string_view command = args[0];
  if (args.size() == 1) {
    if (command == "server") return lw::cli::server_command(help_args);
    if (command == "host") return lw::cli::host_command(help_args);
    if (command == "discover") return lw::cli::discover_command(help_args);
    if (command == "wake") return lw::cli::wake_command(help_args);
  }
  std::fprintf(stderr, "lanternwick help: no command '%s'. Try 'lanternwick --help'.\n", lw::printable(command).c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lw::platform::prepare_process_signals();
  lw::init_logging();
  std::span<char*> args(argv + 1, argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  const std::string_view first = args.empty() ? std::string_view{} : std::string_view(args[0]);
  const auto rest = args.empty() ? args : args.subspan(1);
  if (first == "server") return lw::cli::server_command(rest);
  if (first == "host") return lw::cli::host_command(rest);
  if (first == "wake") return lw::cli::wake_command(rest);
  if (first == "discover") return lw::cli::discover_command(rest);
  if (first == "help") return help_command(rest);
  if (first == "--version") {
    std::printf("%s %s\n", lw::app::kProductName.data(), lw::app::kVersionText.data());
    return 0;
  }
  // Switches (and nothing at all) are the desktop's; it ignores those it does not know.
  if (first.empty() || first.starts_with('-')) {
    if (asks_for_help(args)) {
      print_help();
      return 0;
    }
    return lw::desktop::desktop_command(args);
  }
  std::fprintf(stderr, "lanternwick: unknown command '%s'. Try 'lanternwick --help'.\n", lw::printable(first).c_str());
  return 2;
}
