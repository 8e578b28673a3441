#include "screen/lock_after_disconnect.h"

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
                                        std::shared_ptr<StatusReporter> status) {
  return std::thread([locker = std::move(locker), status = std::move(status)] {
    lock_after_disconnect(*locker, *status);
  });
}

}  // namespace lw::screen
