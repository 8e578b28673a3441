// Build step: draws the program's icon, a lit lantern on a dark rounded square,
// and writes it as an 8-bit RGBA PNG.   draw_icon OUT.png SIZE
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <png.h>

namespace {

struct Rgba {
  double r, g, b, a;
};

// Inside tests in unit coordinates (0..1 across the icon).
bool in_rounded_square(double x, double y) {
  const double m = 0.06, r = 0.2;
  double cx = std::clamp(x, m + r, 1 - m - r), cy = std::clamp(y, m + r, 1 - m - r);
  return x >= m && x <= 1 - m && y >= m && y <= 1 - m && std::hypot(x - cx, y - cy) <= r;
}
bool in_glass(double x, double y) { return std::hypot((x - 0.5) / 0.2, (y - 0.56) / 0.25) <= 1; }
bool in_cap(double x, double y) { return x >= 0.36 && x <= 0.64 && y >= 0.25 && y <= 0.33; }
bool in_handle(double x, double y) {
  double d = std::hypot(x - 0.5, y - 0.25);
  return y <= 0.25 && d >= 0.07 && d <= 0.1;
}
bool in_base(double x, double y) { return x >= 0.34 && x <= 0.66 && y >= 0.79 && y <= 0.85; }

Rgba shade(double x, double y) {
  if (in_cap(x, y) || in_handle(x, y) || in_base(x, y)) return {0.16, 0.18, 0.2, 1};
  if (in_glass(x, y)) {
    double t = std::min(1.0, std::hypot((x - 0.5) / 0.2, (y - 0.58) / 0.25));
    return {1.0, 0.86 - 0.32 * t, 0.4 - 0.3 * t, 1};
  }
  if (in_rounded_square(x, y)) return {0.08, 0.2, 0.3, 1};
  return {0, 0, 0, 0};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int size = std::atoi(argv[2]);
  if (size < 8 || size > 1024) return 2;
  const int ss = 4;  // 4 x 4 samples a pixel smooth the edges
  std::vector<png_byte> pixels(static_cast<std::size_t>(size) * size * 4);
  for (int py = 0; py < size; ++py)
    for (int px = 0; px < size; ++px) {
      Rgba sum{0, 0, 0, 0};
      for (int sy = 0; sy < ss; ++sy)
        for (int sx = 0; sx < ss; ++sx) {
          Rgba c = shade((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size);
          sum = {sum.r + c.r * c.a, sum.g + c.g * c.a, sum.b + c.b * c.a, sum.a + c.a};
        }
      png_byte* p = &pixels[(static_cast<std::size_t>(py) * size + px) * 4];
      double a = sum.a / (ss * ss);
      auto channel = [&](double v) { return static_cast<png_byte>(std::lround(a > 0 ? 255 * v / sum.a : 0)); };
      p[0] = channel(sum.r);
      p[1] = channel(sum.g);
      p[2] = channel(sum.b);
      p[3] = static_cast<png_byte>(std::lround(255 * a));
    }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    std::fclose(f);
    return 1;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, &pixels[static_cast<std::size_t>(y) * size * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0 ? 0 : 1;
}
