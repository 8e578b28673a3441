#include "screen/real_screens.h"

#include <algorithm>

namespace lw::screen {

RealScreens::RealScreens(std::unique_ptr<lw::platform::ScreenCapture> facility)
    : facility_(std::move(facility)) {}

void RealScreens::sorted_monitors() {
  auto listed = facility_->monitors();
  cache_ = listed ? std::move(listed).value() : std::vector<lw::platform::DisplayMonitor>{};
  std::stable_partition(cache_.begin(), cache_.end(), [](const auto& m) { return m.primary; });
}

std::vector<lw::protocol::MonitorInfo> RealScreens::monitors() {
  sorted_monitors();
  std::vector<lw::protocol::MonitorInfo> out;
  out.reserve(cache_.size());
  for (std::size_t i = 0; i < cache_.size(); ++i) {
    const auto& m = cache_[i];
    lw::protocol::MonitorInfo info;
    info.index = static_cast<std::uint32_t>(i);
    info.name = m.name.empty() ? "Display " + std::to_string(i + 1) : m.name;
    info.width = m.width;
    info.height = m.height;
    info.primary = m.primary;
    out.push_back(std::move(info));
  }
  return out;
}

Result<CapturedFrame> RealScreens::capture(std::uint32_t index, ReusedPixels reuse) {
  if (cache_.empty()) sorted_monitors();
  if (cache_.empty()) return fail("no monitors found");
  // A monitor that went away (or never was) means the primary.
  const auto monitor = index < cache_.size() ? cache_[index] : cache_.front();

  lw::platform::PictureBuffer buffer{std::move(reuse.pixels), reuse.picture};
  auto grabbed = facility_->capture(monitor, buffer);
  if (!grabbed) {
    cache_.clear();  // the next capture enumerates again
    return std::move(grabbed).take_error();
  }
  CapturedFrame frame;
  frame.pixels = std::move(buffer.rgba);
  frame.picture = buffer.picture;
  frame.width = grabbed->width;
  frame.height = grabbed->height;
  frame.origin_x = grabbed->x;
  frame.origin_y = grabbed->y;
  frame.scale = 1.0f;
  if (grabbed->changed) {
    frame.changed.emplace();
    for (const auto& a : *grabbed->changed) frame.changed->push_back({a.x, a.y, a.width, a.height});
  }
  return frame;
}

void RealScreens::forget_previous() { facility_->forget_previous(); }

Result<void> RealScreens::can_capture() {
  auto listed = facility_->monitors();
  if (!listed) return std::move(listed).take_error();
  if (listed->empty()) return fail("the display has no monitors");
  return {};
}

ScreenWait RealScreens::wait(std::chrono::nanoseconds timeout, bool changes) {
  switch (facility_->wait(timeout, changes)) {
    case lw::platform::ScreenWait::Changed: return ScreenWait::Changed;
    case lw::platform::ScreenWait::Woken: return ScreenWait::Woken;
    case lw::platform::ScreenWait::TimedOut: break;
  }
  return ScreenWait::TimedOut;
}

std::unique_ptr<ScreenSource> make_real_screens(std::string display) {
  return std::make_unique<RealScreens>(lw::platform::make_screen_capture(std::move(display)));
}

}  // namespace lw::screen
