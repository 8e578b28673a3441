#include "core/clock.h"

namespace lw {

std::int64_t SystemClock::unix_secs() const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : secs;
}

const Clock& system_clock() {
  // Never destroyed: the clock holds nothing, and whatever keeps a reference
  // to it, objects destroyed at exit in any order among them, may read the
  // time to the very end.
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

ManualClock::ManualClock(std::int64_t unix_start)
    : mono_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      unix_(std::chrono::seconds(unix_start)) {}

Clock::Instant ManualClock::now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

std::int64_t ManualClock::unix_secs() const {
  std::lock_guard lock(mu_);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(unix_).count();
  return secs < 0 ? 0 : secs;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  mono_ += d;
  unix_ += d;
}

void ManualClock::set_unix_secs(std::int64_t secs) {
  std::lock_guard lock(mu_);
  unix_ = std::chrono::seconds(secs);
}

}  // namespace lw
