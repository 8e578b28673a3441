// Draws a picture on the root window of an X server, as another program would.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace lw::test {

using RgbAt = std::function<std::array<std::uint8_t, 3>(int x, int y)>;

// Paints the top-left width x height pixels of the root window of `display`
// with the colours `rgb_at` gives; false when the display or the image fails.
bool paint_root(const std::string& display, int width, int height, const RgbAt& rgb_at);

}  // namespace lw::test
