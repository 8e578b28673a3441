// The server's limits that an administrator may set from the environment.
#pragma once

#include "server/server.h"

namespace lw::server {

// Overrides `options` with the LANTERNWICK_* settings that are set and valid:
// LANTERNWICK_UNPROVEN_BUDGET_MB, LANTERNWICK_UNPROVEN_PER_ADDRESS,
// LANTERNWICK_PEER_SILENCE_SECS, LANTERNWICK_NEW_IDS_PER_MINUTE and
// LANTERNWICK_MAX_HOSTS (see ServerOptions). An invalid value is logged and
// ignored.
void apply_environment(ServerOptions& options);

}  // namespace lw::server
