// Times of the stages a change goes through on the host (input received,
// change seen, captured, encoded, queued, sent), written as trace-level log
// lines so a benchmark can follow one change along the road. Wall-clock
// milliseconds, which other processes on the same machine can line up with
// their own.
#pragma once

#include <chrono>

#include "core/clock.h"

namespace lw::screen {

inline double wall_ms_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The wall-clock time of a monotonic instant of `clock`.
inline double wall_ms(lw::Clock::Instant at, const lw::Clock& clock) {
  return wall_ms_now() - std::chrono::duration<double, std::milli>(clock.now() - at).count();
}

}  // namespace lw::screen
