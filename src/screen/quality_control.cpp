#include "screen/quality_control.h"

namespace lw::screen {

float QualityControl::late_ratio() const {
  return due == 0 ? 0.0f : static_cast<float>(late) / static_cast<float>(due);
}

bool QualityControl::would_adjust() const {
  const float ratio = late_ratio();
  if (ratio > 0.35f || rtt_ms > 400.0f) return quality > kMinQuality;
  return ratio < 0.1f && rtt_ms < 150.0f && quality < kMaxQuality;
}

void QualityControl::decide(lw::Clock::Instant now) {
  if (now - last_adjust < kDecisionInterval) return;
  const float ratio = late_ratio();
  if (ratio > 0.35f || rtt_ms > 400.0f) {
    quality = quality < kMinQuality + 10 ? kMinQuality : static_cast<std::uint8_t>(quality - 10);
  } else if (ratio < 0.1f && rtt_ms < 150.0f) {
    quality = quality + 3 > kMaxQuality ? kMaxQuality : static_cast<std::uint8_t>(quality + 3);
  }
  due = 0;
  late = 0;
  last_adjust = now;
}

}  // namespace lw::screen
