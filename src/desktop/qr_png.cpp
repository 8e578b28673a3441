#include "desktop/qr_png.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

namespace lw::desktop {

namespace {

constexpr int kScale = 6;
constexpr int kBorder = 4;
constexpr std::string_view kQrFailed = "Could not generate setup QR code";

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void no_flush(png_structp) {}

}  // namespace

Result<std::string> qr_png(std::string_view text) {
  const std::string input(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return fail(std::string(kQrFailed));
  const int n = code->width;
  const int side = (n + 2 * kBorder) * kScale;

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return fail(std::string(kQrFailed));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail(std::string(kQrFailed));
  }
  std::vector<png_byte> row(static_cast<std::size_t>(side));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(std::string(kQrFailed));
  }
  png_set_write_fn(png, &out, append_bytes, no_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) {
    const int my = y / kScale - kBorder;
    for (int x = 0; x < side; ++x) {
      const int mx = x / kScale - kBorder;
      const bool dark = mx >= 0 && my >= 0 && mx < n && my < n &&
                        (code->data[static_cast<std::size_t>(my) * static_cast<std::size_t>(n) +
                                    static_cast<std::size_t>(mx)] &
                         1) != 0;
      row[static_cast<std::size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace lw::desktop
