// The PC's real monitors, through the platform's screen-capture facility.
#pragma once

#include <memory>
#include <string>

#include "platform/screen_capture.h"
#include "screen/screen_source.h"

namespace lw::screen {

class RealScreens final : public ScreenSource {
 public:
  explicit RealScreens(std::unique_ptr<lw::platform::ScreenCapture> facility);

  std::vector<lw::protocol::MonitorInfo> monitors() override;
  Result<CapturedFrame> capture(std::uint32_t index, ReusedPixels reuse) override;
  void forget_previous() override;
  Result<void> can_capture() override;
  bool watches_changes() const override { return facility_->watches_changes(); }
  ScreenWait wait(std::chrono::nanoseconds timeout, bool changes) override;
  std::function<void()> waker() override { return facility_->waker(); }

 private:
  // Enumerates afresh, primaries first, otherwise in the system's order.
  void sorted_monitors();

  std::unique_ptr<lw::platform::ScreenCapture> facility_;
  std::vector<lw::platform::DisplayMonitor> cache_;
};

// Real screens of `display` (":N"; empty means the session's display).
std::unique_ptr<ScreenSource> make_real_screens(std::string display = {});

}  // namespace lw::screen
