#include "main/terminal_qr.h"

#include <qrencode.h>

#include <memory>

namespace lw::cli {

namespace {

constexpr int kQuietZone = 4;  // modules of light border on each side, as the standard asks

}  // namespace

Result<std::string> terminal_qr(std::string_view text) {
  const std::string input(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return fail("Could not generate setup QR code");
  const int n = code->width;
  auto dark = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= n || y >= n) return false;
    return (code->data[static_cast<std::size_t>(y) * static_cast<std::size_t>(n) + static_cast<std::size_t>(x)] & 1) != 0;
  };
  std::string out;
  for (int y = -kQuietZone; y < n + kQuietZone; y += 2) {
    for (int x = -kQuietZone; x < n + kQuietZone; ++x) {
      const bool top_light = !dark(x, y);
      const bool bottom_light = y + 1 < n + kQuietZone && !dark(x, y + 1);
      if (top_light && bottom_light) out += "\u2588";
      else if (top_light) out += "\u2580";
      else if (bottom_light) out += "\u2584";
      else out += ' ';
    }
    out += '\n';
  }
  return out;
}

}  // namespace lw::cli
