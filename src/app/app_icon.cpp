#include "app/app_icon.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <png.h>

#include "core/log.h"

namespace lw::app {
namespace embedded {
extern const unsigned char app_icon_png[];
extern const std::size_t app_icon_png_size;
}  // namespace embedded

std::uint32_t icon_side(int reported) { return reported < 1 ? 32u : static_cast<std::uint32_t>(reported); }

Result<IconImage> decode_png(std::span<const unsigned char> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return fail(std::string("not a PNG image: ") + image.message);
  image.format = PNG_FORMAT_RGBA;
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return fail("PNG image size out of range");
  }
  IconImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return fail("PNG image does not decode: " + why);
  }
  return out;
}

IconImage resized(const IconImage& src, std::uint32_t width, std::uint32_t height) {
  if (src.width == width && src.height == height) return src;
  IconImage out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<std::size_t>(width) * height * 4, '\0');
  const double sx = static_cast<double>(src.width) / width, sy = static_cast<double>(src.height) / height;
  auto at = [&](std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<unsigned char>(src.pixels[(static_cast<std::size_t>(y) * src.width + x) * 4 + c]);
  };
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // The source pixels whose centres fall inside this pixel's footprint (at least one).
      auto x0 = static_cast<std::uint32_t>(std::floor(x * sx)), y0 = static_cast<std::uint32_t>(std::floor(y * sy));
      auto x1 = std::max(x0 + 1, static_cast<std::uint32_t>(std::ceil((x + 1) * sx)));
      auto y1 = std::max(y0 + 1, static_cast<std::uint32_t>(std::ceil((y + 1) * sy)));
      x1 = std::min(x1, src.width);
      y1 = std::min(y1, src.height);
      double r = 0, g = 0, b = 0, a = 0, pr = 0, pg = 0, pb = 0;
      std::size_t n = 0;
      for (std::uint32_t v = y0; v < y1; ++v)
        for (std::uint32_t u = x0; u < x1; ++u, ++n) {
          double alpha = at(u, v, 3);
          r += at(u, v, 0) * alpha;
          g += at(u, v, 1) * alpha;
          b += at(u, v, 2) * alpha;
          a += alpha;
          pr += at(u, v, 0);
          pg += at(u, v, 1);
          pb += at(u, v, 2);
        }
      char* p = &out.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      // Where every source pixel is clear, their colour is kept as a plain average.
      const double weight = a > 0 ? a : static_cast<double>(n);
      if (a == 0) r = pr, g = pg, b = pb;
      p[0] = static_cast<char>(std::lround(r / weight));
      p[1] = static_cast<char>(std::lround(g / weight));
      p[2] = static_cast<char>(std::lround(b / weight));
      p[3] = static_cast<char>(std::lround(a / static_cast<double>(n)));
    }
  return out;
}

std::span<const unsigned char> app_icon_png() {
  return {embedded::app_icon_png, embedded::app_icon_png_size};
}

std::optional<IconImage> load_icon_from(std::span<const unsigned char> png, int width, int height) {
  auto image = decode_png(png);
  if (!image) {
    logger("lanternwick::app")->warn("loading the default window icon failed: {}", image.error());
    return std::nullopt;
  }
  return resized(*image, icon_side(width), icon_side(height));
}

std::optional<IconImage> load_app_icon(int width, int height) { return load_icon_from(app_icon_png(), width, height); }

}  // namespace lw::app
