// gtest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "screen/jpeg_encoder.h"
#include "screen/real_screens.h"
#include "support/x11/xvfb.h"
#include "video_test_support.h"

namespace lw::screen {
namespace {

// Draws the picture on the root window (the test's own X client).
void paint_root(const std::string& display, const CapturedFrame& picture) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  int screen = DefaultScreen(dpy);
  int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, 0, nullptr,
                             w, h, 32, 0);
  ASSERT_NE(img, nullptr);
  img->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(img->bytes_per_line) * h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = &picture.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      XPutPixel(img, x, y, (unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2]);
    }
  }
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XPutImage(dpy, DefaultRootWindow(dpy), gc, img, 0, 0, 0, 0, w, h);
  XSync(dpy, False);
  XFreeGC(dpy, gc);
  XDestroyImage(img);
  XCloseDisplay(dpy);
}

TEST(RealScreensOnX, CapturesThePrimaryMonitorThroughAJpegRoundTrip) {
  lw::test::Xvfb xvfb(1000, 400);
  ASSERT_TRUE(xvfb.ok());
  ASSERT_EQ(xvfb.run("xrandr --setmonitor Left 600/160x400/100+0+0 none >/dev/null 2>&1"), 0);
  ASSERT_EQ(xvfb.run("xrandr --setmonitor '*Right' 400/100x400/100+600+0 none >/dev/null 2>&1"), 0);
  auto desktop = test::gradient_frame(1000, 400);
  test::fill_rect(desktop, 700, 100, 50, 30, 250, 20, 30);  // a mark inside the primary
  paint_root(xvfb.display(), desktop);

  auto screens = make_real_screens(xvfb.display());
  auto list = screens->monitors();
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0], (lw::protocol::MonitorInfo{0, "Right", 400, 400, true}));
  auto left = std::find_if(list.begin(), list.end(), [](auto& m) { return m.name == "Left"; });
  ASSERT_NE(left, list.end());
  EXPECT_EQ(left->width, 600u);
  EXPECT_FALSE(left->primary);

  auto frame = screens->capture(0, {});
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->origin_x, 600);
  EXPECT_EQ(frame->origin_y, 0);
  ASSERT_EQ(frame->width, 400u);
  ASSERT_EQ(frame->height, 400u);

  // Every piece of the monitor, encoded and decoded, matches the drawn desktop.
  auto grid = TileGrid::of(frame->width, frame->height);
  auto pieces = cut_pieces(grid, std::vector<std::uint8_t>(grid.tile_count(), 1));
  JpegEncoder encoder;
  for (std::uint8_t quality : {std::uint8_t{80}, std::uint8_t{92}}) {
    auto encoded = encoder.encode_jpeg_parallel(pieces, *frame, quality);
    for (const auto& piece : encoded) {
      auto decoded = test::decode_jpeg(piece.jpeg);
      ASSERT_TRUE(decoded);
      // Edges of the mark ring a little; on average the pixels stay close.
      EXPECT_LE(test::mean_channel_error(*decoded, desktop, piece.x + 600, piece.y), 2.5)
          << piece.x << "," << piece.y << " q" << int(quality);
      if (piece.y == 64 && piece.x == 0) {  // the mark's middle, at (725, 115) on the desktop
        const std::uint8_t* p = &decoded->rgba[(std::size_t(115 - 64) * decoded->width + 125) * 4];
        EXPECT_NEAR(p[0], 250, 12);
        EXPECT_NEAR(p[1], 20, 12);
        EXPECT_NEAR(p[2], 30, 12);
      }
    }
  }
}

}  // namespace
}  // namespace lw::screen
