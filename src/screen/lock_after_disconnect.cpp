#include "screen/lock_after_disconnect.h"

#include <system_error>
#include <utility>

#include "core/log.h"

namespace lw::screen {

void lock_after_disconnect(platform::SessionLocker& locker, StatusReporter& status) {
  auto r = locker.lock();
  if (!r) {
    lw::logger("ostrane_host")->warn("lock after disconnect failed: {}", r.error());
    status.error(kLockFailedText);
  }
}

std::thread spawn_lock_after_disconnect(std::shared_ptr<platform::SessionLocker> locker,
                                        std::shared_ptr<StatusReporter> status, std::function<void()> on_end) {
  try {
    return std::thread([locker, status, on_end] {
      lock_after_disconnect(*locker, *status);
      if (on_end) on_end();
    });
  } catch (const std::system_error& e) {
    // No thread to spare: lock here and let the session wait, rather than
    // leave the desktop unlocked.
    lw::logger("ostrane_host")->warn("no thread for the lock after disconnect ({}); locking at once", e.what());
    lock_after_disconnect(*locker, *status);
    if (on_end) on_end();
    return {};
  }
}

}  // namespace lw::screen
