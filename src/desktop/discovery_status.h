// Whether other PCs on the LAN can find this one by its address: the LAN
// discovery responder says when it cannot take its port and when it has it
// again; the status line and get_info show it after what the host says.
#pragma once

#include <optional>
#include <string>

#include "desktop/app_state.h"
#include "desktop/window_host.h"

namespace lw::desktop {

// The status line: the host's status, then, while discovery by address is
// off, that it is and why.
std::string shown_status(std::string host_status, const std::optional<std::string>& discovery_off);

// Keeps the responder's news in the state and tells the pages ("discovery",
// {"off": why or null}); `windows` may be null.
void set_discovery_off(AppState& state, WindowHost* windows, std::optional<std::string> off_reason);

}  // namespace lw::desktop
