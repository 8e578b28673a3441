// The program's default window icon: a PNG built into the program, decoded into
// RGBA pixels at the size asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"

namespace lw::app {

// Red, green, blue, alpha bytes a pixel (alpha not premultiplied), rows top to
// bottom without padding: pixels.size() == width * height * 4.
struct IconImage {
  std::string pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const IconImage&) const = default;
};

// The size to load at: a reported size below 1 becomes 32.
std::uint32_t icon_side(int reported);

// Any PNG (grey, palette, RGB, with or without alpha, 8 or 16 bits) as RGBA pixels.
Result<IconImage> decode_png(std::span<const unsigned char> png);

// The image resampled to width x height by averaging (alpha-weighted, so the
// colour of transparent pixels does not bleed into the edges).
IconImage resized(const IconImage& image, std::uint32_t width, std::uint32_t height);

// The PNG of the icon as built into the program.
std::span<const unsigned char> app_icon_png();

// The built-in icon at width x height (each below 1 taken as 32). A failure logs
// one warning, "loading the default window icon failed: ...", and gives nullopt.
std::optional<IconImage> load_app_icon(int width = 32, int height = 32);

// Same, from the given PNG bytes (what load_app_icon uses; tests feed broken bytes).
std::optional<IconImage> load_icon_from(std::span<const unsigned char> png, int width, int height);

}  // namespace lw::app
