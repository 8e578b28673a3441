#include "screen/test_pattern.h"

#include <algorithm>

namespace lw::screen {

std::vector<lw::protocol::MonitorInfo> TestPattern::monitors() {
  return {lw::protocol::MonitorInfo{0, "Test pattern", kWidth, kHeight, true}};
}

Result<CapturedFrame> TestPattern::capture(std::uint32_t /*index*/, ReusedPixels reuse) {
  std::uint32_t n = ++frame_counter_;  // wraps at 2^32; the first frame has n = 1
  CapturedFrame frame;
  frame.pixels = std::move(reuse.pixels);
  frame.pixels.resize(kWidth * kHeight * 4);
  frame.width = kWidth;
  frame.height = kHeight;

  // A red ramp across, a green ramp down, constant blue.
  for (std::size_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = frame.pixels.data() + y * kWidth * 4;
    auto green = static_cast<std::uint8_t>(255 * y / kHeight);
    for (std::size_t x = 0; x < kWidth; ++x) {
      row[x * 4 + 0] = static_cast<std::uint8_t>(255 * x / kWidth);
      row[x * 4 + 1] = green;
      row[x * 4 + 2] = 160;
      row[x * 4 + 3] = 255;
    }
  }
  // A white 100 x 100 square moving 8 pixels right per frame, wrapping so its
  // right edge never passes column 1275.
  std::size_t x0 = (8ull * n) % 1180;
  for (std::size_t y = 300; y < 400; ++y) {
    std::uint8_t* start = frame.pixels.data() + (y * kWidth + x0) * 4;
    std::fill(start, start + 100 * 4, std::uint8_t{255});
  }
  return frame;
}

}  // namespace lw::screen
