/*
 * Starts two virtual X servers at once and checks that each gets its own display and the screen
 * size it asked for.
 */
#include <gtest/gtest.h>

#include "support/x11/xvfb.h"

TEST(Xvfb, TwoServersGetTheirOwnDisplays) {
  lw::test::Xvfb a(640, 480), b(800, 600);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a.display(), b.display());
  EXPECT_EQ(a.run("xdpyinfo | grep -q '640x480 pixels'"), 0);
  EXPECT_EQ(b.run("xdpyinfo | grep -q '800x600 pixels'"), 0);
}
