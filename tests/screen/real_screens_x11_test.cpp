#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "screen/jpeg_encoder.h"
#include "screen/real_screens.h"
#include "support/x11/paint_root.h"
#include "support/x11/xvfb.h"
#include "video_test_support.h"

namespace lw::screen {
namespace {

TEST(RealScreensOnX, CapturesThePrimaryMonitorThroughAJpegRoundTrip) {
  lw::test::Xvfb xvfb(1000, 400);
  ASSERT_TRUE(xvfb.ok());
  ASSERT_EQ(xvfb.run("xrandr --setmonitor Left 600/160x400/100+0+0 none >/dev/null 2>&1"), 0);
  ASSERT_EQ(xvfb.run("xrandr --setmonitor '*Right' 400/100x400/100+600+0 none >/dev/null 2>&1"), 0);
  auto desktop = test::gradient_frame(1000, 400);
  test::fill_rect(desktop, 700, 100, 50, 30, 250, 20, 30);  // a mark inside the primary
  ASSERT_TRUE(lw::test::paint_root(xvfb.display(), 1000, 400, [&](int x, int y) {
    const std::uint8_t* p = &desktop.pixels[(static_cast<std::size_t>(y) * desktop.width + x) * 4];
    return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
  }));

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
