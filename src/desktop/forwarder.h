// The host agent's events, one by one in arrival order: the status text, the
// registered id and the direct-path listener's target are updated first, the
// main window comes forward for an approval request, then the event goes to
// the pages as "host-event".
#pragma once

#include <functional>

#include "desktop/app_state.h"
#include "desktop/window_host.h"
#include "host/status.h"

namespace lw::desktop {

struct ForwarderHooks {
  WindowHost* windows = nullptr;
  // The registered id, the viewer endpoint of the configured server and the
  // token the server gave the host's connection for its direct channels.
  std::function<void(const std::string& id, const std::string& viewer_address, const std::string& direct_token)>
      set_listen_target;
  std::function<void(const host::HostStatusEvent&)> after;
};

// The text the main window shows for a status event, if it changes it.
std::optional<std::string> status_text_for(const host::HostStatusEvent& event);

// Handles one event (the forwarder's loop body).
void forward_host_event(AppState& state, const ForwarderHooks& hooks, const host::HostStatusEvent& event);

}  // namespace lw::desktop
