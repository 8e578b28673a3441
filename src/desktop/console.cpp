#include "desktop/console.h"

#include <cstdio>

#include "core/terminal.h"

namespace lw::desktop {

void say_line(const std::string& line) { write_terminal(stdout, line + "\n"); }

std::string status_line(const host::HostStatusEvent& event) {
  namespace st = host::status;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, st::Connecting>) {
          return "Status: connecting to " + e.url;
        } else if constexpr (std::is_same_v<T, st::Registered>) {
          return "Status: ready";
        } else if constexpr (std::is_same_v<T, st::Disconnected>) {
          return "Status: disconnected: " + e.reason;
        } else if constexpr (std::is_same_v<T, st::Incoming>) {
          return "Status: viewer " + e.ip + " is signing in (session " + std::to_string(e.sid) + ")";
        } else if constexpr (std::is_same_v<T, st::SessionStarted>) {
          return "Status: session " + std::to_string(e.sid) + " started for " + e.ip;
        } else if constexpr (std::is_same_v<T, st::SessionEnded>) {
          return "Status: session " + std::to_string(e.sid) + " ended";
        } else if constexpr (std::is_same_v<T, st::AuthFailed>) {
          return "Status: sign-in failed for " + e.ip + " (session " + std::to_string(e.sid) + ")";
        } else if constexpr (std::is_same_v<T, st::ApprovalRequest>) {
          return "Status: " + e.ip + " asks to connect (session " + std::to_string(e.sid) + ")";
        } else {
          return "Error: " + e.message;
        }
      },
      event);
}

}  // namespace lw::desktop
