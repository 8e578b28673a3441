// Per-viewer JPEG quality: lowered when frames are held back or the round trip
// is slow, raised again when the viewer keeps up.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/clock.h"

namespace lw::screen {

inline constexpr std::uint8_t kStartQuality = 65;
inline constexpr std::uint8_t kMinQuality = 30;
inline constexpr std::uint8_t kMaxQuality = 80;
// At most one decision this often.
inline constexpr std::chrono::milliseconds kDecisionInterval{500};

struct QualityControl {
  std::uint8_t quality = kStartQuality;
  // Passes since the last decision in which the viewer had changed tiles, and
  // of those the ones whose frame was held back (two frames in flight).
  std::uint32_t due = 0;
  std::uint32_t late = 0;
  // Smoothed round-trip time.
  float rtt_ms = 50.0f;
  lw::Clock::Instant last_adjust;

  explicit QualityControl(lw::Clock::Instant now) : last_adjust(now) {}

  // Folds one acknowledged frame's round trip into rtt_ms.
  void add_rtt_sample(float sample_ms) { rtt_ms = 0.8f * rtt_ms + 0.2f * sample_ms; }

  // At most one decision per half second: down 10 (not below 30) when more
  // than 35 % of the frames were late or the round trip exceeds 400 ms; up 3
  // (not above 80) when under 10 % were late and it is below 150 ms.
  void decide(lw::Clock::Instant now);

  // Whether the next decision, once due, would change the quality.
  bool would_adjust() const;

 private:
  float late_ratio() const;
};

}  // namespace lw::screen
