// The screen, input and privacy threads as the run task starts them, with the
// desktop facilities they drive made replaceable (tests, machines without a display).
#pragma once

#include <functional>
#include <memory>

#include "host/run_host.h"
#include "platform/display_power.h"
#include "platform/session_lock.h"
#include "screen/input_handler.h"

namespace lw::host {

struct WorkerBackends {
  // Each empty member means the session's own display.
  std::function<screen::InputBackends()> input;
  std::function<std::unique_ptr<platform::DisplayPower>()> display_power;
  std::function<std::shared_ptr<platform::SessionLocker>()> session_locker;
};

// Starts "ostrane-video", "ostrane-input" and "ostrane-privacy".
StartWorkers screen_workers(WorkerBackends backends = {});

}  // namespace lw::host
