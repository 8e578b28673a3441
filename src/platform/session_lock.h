// Locking the user's desktop session.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace lw::platform {

class SessionLocker {
 public:
  virtual ~SessionLocker() = default;
  // Asks the desktop to lock the session now; fails when no locker accepted.
  virtual Result<void> lock() = 0;
};

struct SessionLockerOptions {
  // The PATH searched for the locker programs (and handed to them); none means
  // this process's PATH.
  std::optional<std::string> search_path;
  // A locker still running after this long is killed and counts as failed.
  std::chrono::milliseconds timeout{10'000};
};

// Runs `loginctl lock-session`, and when that fails `xdg-screensaver lock`;
// success is a locker's exit status 0.
std::unique_ptr<SessionLocker> make_session_locker(SessionLockerOptions options = {});

}  // namespace lw::platform
