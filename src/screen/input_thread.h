// The input thread "ostrane-input": applies admitted viewers' input on the host's
// desktop and carries clipboard text both ways.
#pragma once

#include <stop_token>
#include <thread>

#include "core/clock.h"
#include "screen/active_sids.h"
#include "screen/input_command.h"
#include "screen/input_handler.h"
#include "screen/monitor_geometry.h"
#include "screen/outgoing.h"

namespace lw::screen {

// The longest the thread waits for a command before it looks at the clipboard.
inline constexpr std::chrono::milliseconds kInputReceiveWait{500};

struct InputThread {
  // For the host agent's session; the thread ends once every copy is gone.
  InputCommandSender sender;
  // Destroying it (or thread.request_stop()) also ends the thread, within one
  // receive wait; either way the held keys and buttons are released.
  std::jthread thread;
};

// Starts "ostrane-input" with its own command queue. `clock` must outlive the thread.
InputThread spawn_input_thread(InputBackends backends, SharedMonitorGeometry geometry,
                               OutgoingSender outgoing, SharedActiveSids active_sids,
                               const Clock& clock);

// The thread's body: returns when every sender of `commands` is gone or a stop
// is requested.
void input_loop(InputCommandReceiver& commands, InputHandler& handler, std::stop_token stop);

}  // namespace lw::screen
