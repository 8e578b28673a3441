// What the host's end of a direct channel asks of the host agent for a
// window's sign-in (p2p/channel_sign_in.h), from the agent's own records.
#pragma once

#include "host/host_harness.h"
#include "p2p/channel_sign_in.h"

namespace lw::desktop {

// The agent's passwords and second factor as they are when a window signs in,
// and its count of wrong passwords, which each exchange joins before it is
// answered, read on the agent's clock. The callbacks hold the records they use,
// so they may outlive `host` (its clock outlives it too).
p2p::HostSignIn host_sign_in(const host::HostHarness& host);

}  // namespace lw::desktop
