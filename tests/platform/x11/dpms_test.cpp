// gtest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include "platform/display_power.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include "support/x11/xvfb.h"

namespace {

TEST(DisplayPower, PowersDownAndUpWhereTheServerCan) {
  lw::test::Xvfb xvfb(320, 240);
  ASSERT_TRUE(xvfb.ok());
  Display* dpy = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  int event_base = 0, error_base = 0;
  bool has_dpms = DPMSQueryExtension(dpy, &event_base, &error_base) && DPMSCapable(dpy);

  auto power = lw::platform::open_display_power(xvfb.display());
  auto down = power->power_down();
  if (!has_dpms) {
    // Xvfb has no display power: a clear failure, never a crash or an exit.
    ASSERT_FALSE(down.ok());
    EXPECT_NE(down.error().find("DPMS"), std::string::npos) << down.error();
    EXPECT_FALSE(power->power_up().ok());
  } else {
    ASSERT_TRUE(down.ok()) << down.error();
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(dpy, &level, &enabled);
    EXPECT_EQ(level, DPMSModeOff);
    ASSERT_TRUE(power->power_up().ok());
    DPMSInfo(dpy, &level, &enabled);
    EXPECT_EQ(level, DPMSModeOn);
  }
  XCloseDisplay(dpy);
}

}  // namespace
