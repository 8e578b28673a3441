// An injectable clock, so every timer of the system can be tested without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace lw {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual Instant now() const = 0;
  // Wall-clock time in whole Unix seconds, 0 before 1970.
  virtual std::int64_t unix_secs() const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_secs() const override;
};

// The process-wide real clock.
const Clock& system_clock();

// A clock that moves only when told; both readings advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_start = 1'700'000'000);
  Instant now() const override;
  std::int64_t unix_secs() const override;
  void advance(std::chrono::nanoseconds d);
  void set_unix_secs(std::int64_t secs);

 private:
  mutable std::mutex mu_;
  Instant mono_;
  std::chrono::nanoseconds unix_;
};

}  // namespace lw
