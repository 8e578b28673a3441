#include <gtest/gtest.h>

#include "app/app_icon.h"

using namespace lw::app;

namespace {

// A 2 x 2 RGBA PNG: red, green / blue, transparent white.
const unsigned char kTiny[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00,
    0x13, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x0c, 0x81, 0x34, 0x08, 0x30,
    0x00, 0x00, 0x48, 0xc9, 0x08, 0xf8, 0xc5, 0x34, 0xfd, 0x05, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44,
    0xae, 0x42, 0x60, 0x82};

std::string px(const IconImage& img, unsigned x, unsigned y) { return img.pixels.substr((y * img.width + x) * 4, 4); }

}  // namespace

TEST(AppIcon, DecodesToTopDownStraightRgba) {
  auto img = decode_png(kTiny);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->height, 2u);
  EXPECT_EQ(px(*img, 0, 0), std::string("\xff\x00\x00\xff", 4));  // opaque red first, top row first
  EXPECT_EQ(px(*img, 1, 0), std::string("\x00\xff\x00\xff", 4));
  EXPECT_EQ(px(*img, 0, 1), std::string("\x00\x00\xff\xff", 4));
  EXPECT_EQ(px(*img, 1, 1), std::string("\xff\xff\xff\x00", 4));  // colour kept under alpha 0
}

TEST(AppIcon, SizeRuleAndLength) {
  struct Case {
    int w, h;
    unsigned ew, eh;
  };
  for (Case c : {Case{0, 0, 32, 32}, Case{-5, 16, 32, 16}, Case{40, 40, 40, 40}, Case{256, 256, 256, 256},
                 Case{48, 24, 48, 24}}) {
    auto icon = load_app_icon(c.w, c.h);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, c.ew);
    EXPECT_EQ(icon->height, c.eh);
    EXPECT_EQ(icon->pixels.size(), std::size_t{c.ew} * c.eh * 4);
  }
  // The built-in icon is not blank: its centre is opaque and its corner clear.
  auto icon = load_app_icon(64, 64);
  ASSERT_TRUE(icon);
  EXPECT_EQ(static_cast<unsigned char>(px(*icon, 32, 36)[3]), 255);
  EXPECT_EQ(static_cast<unsigned char>(px(*icon, 0, 0)[3]), 0);
}

TEST(AppIcon, ResizingAveragesWithoutBleedingTransparentColour) {
  auto img = decode_png(kTiny);
  ASSERT_TRUE(img);
  IconImage one = resized(*img, 1, 1);
  ASSERT_EQ(one.pixels.size(), 4u);
  // Three opaque pixels of full red, green and blue; the white one is transparent.
  EXPECT_EQ(static_cast<unsigned char>(one.pixels[0]), 85);
  EXPECT_EQ(static_cast<unsigned char>(one.pixels[1]), 85);
  EXPECT_EQ(static_cast<unsigned char>(one.pixels[2]), 85);
  EXPECT_EQ(static_cast<unsigned char>(one.pixels[3]), 191);
  IconImage big = resized(*img, 4, 4);
  EXPECT_EQ(px(big, 0, 0), px(*img, 0, 0));
  EXPECT_EQ(px(big, 3, 3), px(*img, 1, 1));
}

TEST(AppIcon, BrokenBytesGiveNoIcon) {
  const unsigned char junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(load_icon_from(junk, 32, 32));
  EXPECT_FALSE(load_icon_from(std::span<const unsigned char>(kTiny, sizeof kTiny - 20), 32, 32));
  EXPECT_FALSE(load_icon_from({}, 32, 32));
}
