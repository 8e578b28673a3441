#include "desktop/console.h"

#include <cstdio>

#include "core/log.h"
#include "core/terminal.h"

namespace lw::desktop {

// Nothing in a line is a command to the terminal, whoever chose its text.
void say_line(const std::string& line) { write_terminal(stdout, lw::escape_controls(line) + "\n"); }

std::string status_line(const host::HostStatusEvent& event) {
  namespace st = host::status;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // Addresses, reasons and errors come from the server or a viewer: escaped
        // as the log shows them.
        if constexpr (std::is_same_v<T, st::Connecting>) {
          return "Status: connecting to " + lw::printable(e.url);
        } else if constexpr (std::is_same_v<T, st::Registered>) {
          return "Status: ready";
        } else if constexpr (std::is_same_v<T, st::Disconnected>) {
          return "Status: disconnected: " + lw::printable(e.reason);
        } else if constexpr (std::is_same_v<T, st::Incoming>) {
          return "Status: viewer " + lw::printable(e.ip) + " is signing in (session " + std::to_string(e.sid) + ")";
        } else if constexpr (std::is_same_v<T, st::SessionStarted>) {
          return "Status: session " + std::to_string(e.sid) + " started for " + lw::printable(e.ip);
        } else if constexpr (std::is_same_v<T, st::SessionEnded>) {
          return "Status: session " + std::to_string(e.sid) + " ended";
        } else if constexpr (std::is_same_v<T, st::AuthFailed>) {
          return "Status: sign-in failed for " + lw::printable(e.ip) + " (session " + std::to_string(e.sid) + ")";
        } else if constexpr (std::is_same_v<T, st::ApprovalRequest>) {
          return "Status: " + lw::printable(e.ip) + " asks to connect (session " + std::to_string(e.sid) + ")";
        } else {
          return "Error: " + lw::printable(e.message);
        }
      },
      event);
}

}  // namespace lw::desktop
