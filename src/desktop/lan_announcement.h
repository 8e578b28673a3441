// What this PC answers to LAN discovery, recomputed from the settings, the
// registered id and the embedded server every 2 s.
#pragma once

#include "desktop/app_state.h"
#include "net/lan_discovery.h"

namespace lw::desktop {

// One pass: locks the settings, then the announcement (held together, so the
// responder never sees half a change), then the id and the server state briefly.
void refresh_lan_announcement(host::Locked<net::LanAnnouncement>& announcement, AppState& state);

}  // namespace lw::desktop
