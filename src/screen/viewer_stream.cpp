#include "screen/viewer_stream.h"

#include <chrono>

namespace lw::screen {

void ViewerStream::acknowledge(std::uint32_t ack, lw::Clock::Instant now) {
  while (!in_flight.empty()) {
    const InFlightFrame front = in_flight.front();
    // Older or equal, modulo 2^32.
    if (static_cast<std::int32_t>(front.seq - ack) > 0) break;
    in_flight.pop_front();
    if (front.seq == ack) {
      auto elapsed = now > front.sent ? now - front.sent : lw::Clock::Instant::duration::zero();
      float ms = std::chrono::duration<float, std::milli>(elapsed).count();
      control.add_rtt_sample(ms);
    }
  }
}

}  // namespace lw::screen
