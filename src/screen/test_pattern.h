// A synthetic 1280 x 720 monitor with a known moving picture, for testing the
// stream without depending on what the real screens show.
#pragma once

#include "screen/screen_source.h"

namespace lw::screen {

class TestPattern final : public ScreenSource {
 public:
  static constexpr std::size_t kWidth = 1280;
  static constexpr std::size_t kHeight = 720;

  std::vector<lw::protocol::MonitorInfo> monitors() override;
  // Ignores the index and never fails.
  Result<CapturedFrame> capture(std::uint32_t index, ReusedPixels reuse) override;

 private:
  std::uint32_t frame_counter_ = 0;
};

}  // namespace lw::screen
