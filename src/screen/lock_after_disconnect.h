// Locks the workstation when the last viewer has left, if the user asked for it.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/session_lock.h"
#include "screen/status_reporter.h"

namespace lw::screen {

inline constexpr const char* kLockFailedText =
    "Could not lock this desktop after disconnect. Check that the desktop supports screen locking.";

// Locks at once; a failure goes to `status` as one error.
void lock_after_disconnect(platform::SessionLocker& locker, StatusReporter& status);

// Runs lock_after_disconnect on a short-lived thread of its own, so the session
// never waits for the desktop's locker; the caller joins it. `on_end` runs when
// the lock is done. When no thread could be started the lock has already run
// and the thread is empty.
std::thread spawn_lock_after_disconnect(std::shared_ptr<platform::SessionLocker> locker,
                                        std::shared_ptr<StatusReporter> status,
                                        std::function<void()> on_end = {});

}  // namespace lw::screen
