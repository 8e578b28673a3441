// Where the streamed monitor lies and how big its frames are. Written by the
// video thread on every capture; read by the input thread (to place the
// pointer) and by viewer admission (for the screen size it announces). Each
// part has its own lock, and nobody holds two at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace lw::screen {

struct DesktopOrigin {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const DesktopOrigin&) const = default;
};

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

class MonitorGeometry {
 public:
  // Frame pixels per desktop pixel; 0 until the first capture.
  float scale() const {
    std::lock_guard lock(scale_mu_);
    return scale_;
  }
  void set_scale(float scale) {
    std::lock_guard lock(scale_mu_);
    scale_ = scale;
  }

  // Desktop position of the frame's top-left pixel.
  DesktopOrigin origin() const {
    std::lock_guard lock(origin_mu_);
    return origin_;
  }
  void set_origin(DesktopOrigin origin) {
    std::lock_guard lock(origin_mu_);
    origin_ = origin;
  }

  FrameSize frame_size() const {
    std::lock_guard lock(size_mu_);
    return size_;
  }
  void set_frame_size(FrameSize size) {
    std::lock_guard lock(size_mu_);
    size_ = size;
  }

 private:
  mutable std::mutex scale_mu_;
  float scale_ = 0.0f;
  mutable std::mutex origin_mu_;
  DesktopOrigin origin_;
  mutable std::mutex size_mu_;
  FrameSize size_;
};

using SharedMonitorGeometry = std::shared_ptr<MonitorGeometry>;

}  // namespace lw::screen
