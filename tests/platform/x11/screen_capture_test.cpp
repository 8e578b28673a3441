#include "platform/screen_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/linux/x11/edid.h"
#include "support/x11/paint_root.h"
#include "support/x11/xvfb.h"

namespace {

using lw::platform::DisplayMonitor;
using lw::platform::make_screen_capture;
using lw::platform::PictureBuffer;

struct Rgb {
  std::uint8_t r, g, b;
};

// A picture where every pixel differs from its neighbours in every channel.
Rgb picture_at(int x, int y) {
  return {static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 5 + 3 * x),
          static_cast<std::uint8_t>((x ^ y) * 3)};
}

TEST(ScreenCapture, CapturesTheRootWindowAsRgba) {
  lw::test::Xvfb xvfb(200, 120);
  ASSERT_TRUE(xvfb.ok());
  ASSERT_TRUE(lw::test::paint_root(xvfb.display(), 200, 120, [](int x, int y) {
    Rgb c = picture_at(x, y);
    return std::array<std::uint8_t, 3>{c.r, c.g, c.b};
  }));
  auto capture = make_screen_capture(xvfb.display());

  // A monitor at an offset checks that rows and origin are taken right.
  DisplayMonitor part;
  part.x = 30;
  part.y = 20;
  part.width = 101;
  part.height = 57;
  PictureBuffer buffer{std::vector<std::uint8_t>(7, 0xAA)};  // reused storage is resized
  auto size = capture->capture(part, buffer);
  ASSERT_TRUE(size.ok()) << size.error();
  EXPECT_EQ((std::array<long, 4>{size->x, size->y, size->width, size->height}),
            (std::array<long, 4>{30, 20, 101, 57}));
  ASSERT_EQ(buffer.rgba.size(), 101u * 57u * 4u);
  for (int y = 0; y < 57; ++y) {
    for (int x = 0; x < 101; ++x) {
      const std::uint8_t* p = &buffer.rgba[(static_cast<std::size_t>(y) * 101 + x) * 4];
      Rgb want = picture_at(x + 30, y + 20);
      ASSERT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}),
                (std::array<int, 4>{want.r, want.g, want.b, 255}))
          << "pixel " << x << "," << y;
    }
  }
}

// The caller alternates two buffers, as the video thread does: each comes back
// two pictures behind and is brought up to date with only what was drawn.
TEST(ScreenCapture, BringsAPictureHandedBackUpToDateWithWhatWasDrawn) {
  lw::test::Xvfb xvfb(200, 120);
  ASSERT_TRUE(xvfb.ok());
  auto picture = [](int x, int y) {
    Rgb c = picture_at(x, y);
    return std::array<std::uint8_t, 3>{c.r, c.g, c.b};
  };
  ASSERT_TRUE(lw::test::paint_root(xvfb.display(), 200, 120, picture));
  auto capture = make_screen_capture(xvfb.display());
  DisplayMonitor whole;
  whole.width = 200;
  whole.height = 120;
  PictureBuffer a;
  auto first = capture->capture(whole, a);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->changed) << "the first picture is whole";
  EXPECT_NE(a.picture, 0u);

  PictureBuffer b{std::vector<std::uint8_t>(5, 7)};
  auto still = capture->capture(whole, b);
  ASSERT_TRUE(still.ok()) << still.error();
  ASSERT_TRUE(still->changed);
  EXPECT_TRUE(still->changed->empty());
  EXPECT_EQ(b.rgba, std::vector<std::uint8_t>(5, 7)) << "nothing drawn, nothing grabbed";

  // Paints a patch, and again what lies above and left of it as it was.
  struct Patch {
    int x0, y0, x1, y1;
    std::array<std::uint8_t, 3> rgb;
  };
  std::vector<Patch> patches;
  auto fill = [&](int x0, int y0, int w, int h, std::array<std::uint8_t, 3> rgb) {
    patches.push_back({x0, y0, x0 + w, y0 + h, rgb});
    return lw::test::paint_root(xvfb.display(), x0 + w, y0 + h, [&](int x, int y) {
      for (const auto& p : patches) {
        if (x >= p.x0 && y >= p.y0 && x < p.x1 && y < p.y1) return p.rgb;
      }
      return picture(x, y);
    });
  };
  auto at = [](const PictureBuffer& buf, int x, int y) {
    const std::uint8_t* p = &buf.rgba[(static_cast<std::size_t>(y) * 200 + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  auto original = [&](int x, int y) {
    Rgb c = picture_at(x, y);
    return std::array<int, 3>{c.r, c.g, c.b};
  };
  auto within = [](const auto& areas, int x1, int y1) {
    for (const auto& area : areas) {
      EXPECT_LE(area.x + area.width, static_cast<std::uint32_t>(x1));
      EXPECT_LE(area.y + area.height, static_cast<std::uint32_t>(y1));
    }
  };

  // A corner drawn: the unnumbered buffer is grabbed whole, and told what changed.
  ASSERT_TRUE(fill(0, 0, 40, 30, {1, 2, 3}));
  auto corner = capture->capture(whole, b);
  ASSERT_TRUE(corner.ok()) << corner.error();
  ASSERT_TRUE(corner->changed);
  ASSERT_FALSE(corner->changed->empty());
  within(*corner->changed, 40, 30);
  ASSERT_EQ(b.rgba.size(), 200u * 120u * 4u);
  EXPECT_EQ(at(b, 5, 5), (std::array<int, 3>{1, 2, 3}));
  EXPECT_EQ(at(b, 150, 100), original(150, 100));

  // Another patch drawn: `a`, two pictures behind, gets the corner and the
  // patch; the change reported is the patch alone.
  ASSERT_TRUE(fill(100, 60, 30, 20, {9, 8, 7}));
  auto patch = capture->capture(whole, a);
  ASSERT_TRUE(patch.ok()) << patch.error();
  ASSERT_TRUE(patch->changed);
  ASSERT_FALSE(patch->changed->empty());
  for (const auto& area : *patch->changed) {
    EXPECT_GE(area.x + area.width, 100u);
    EXPECT_GE(area.y + area.height, 60u);
  }
  EXPECT_GT(a.picture, b.picture);
  EXPECT_EQ(at(a, 39, 29), (std::array<int, 3>{1, 2, 3}));
  EXPECT_EQ(at(a, 110, 70), (std::array<int, 3>{9, 8, 7}));
  EXPECT_EQ(at(a, 150, 100), original(150, 100));
  EXPECT_EQ(at(a, 60, 10), original(60, 10));

  // The caller dropped its pictures: a whole one.
  capture->forget_previous();
  auto again = capture->capture(whole, b);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->changed) << "the caller dropped its picture: a whole one";
}

// The video thread sleeps in `wait` between captures: drawing ends the wait,
// and so does the waker (a command came); drawing the last capture already
// took does not.
TEST(ScreenCapture, AWaitEndsWhenSomethingIsDrawnOrTheWakerIsCalled) {
  using lw::platform::ScreenWait;
  using namespace std::chrono_literals;
  lw::test::Xvfb xvfb(64, 64);
  ASSERT_TRUE(xvfb.ok());
  auto capture = make_screen_capture(xvfb.display());
  DisplayMonitor whole;
  whole.width = 64;
  whole.height = 64;
  PictureBuffer buffer;
  ASSERT_TRUE(lw::test::paint_root(xvfb.display(), 64, 64, [](int, int) { return std::array<std::uint8_t, 3>{}; }));
  ASSERT_TRUE(capture->capture(whole, buffer).ok());
  ASSERT_TRUE(capture->watches_changes());

  EXPECT_EQ(capture->wait(50ms, true), ScreenWait::TimedOut) << "nothing drawn since the capture";
  auto wake = capture->waker();
  wake();
  EXPECT_EQ(capture->wait(30s, true), ScreenWait::Woken);

  ASSERT_TRUE(lw::test::paint_root(xvfb.display(), 8, 8, [](int, int) { return std::array<std::uint8_t, 3>{9, 9, 9}; }));
  EXPECT_EQ(capture->wait(30s, true), ScreenWait::Changed);
  EXPECT_EQ(capture->wait(50ms, false), ScreenWait::TimedOut) << "told not to look at the screen";
  ASSERT_TRUE(capture->capture(whole, buffer).ok());
  EXPECT_EQ(capture->wait(50ms, true), ScreenWait::TimedOut) << "what was drawn went into the capture";

  // A waker outlives the object it came from.
  capture.reset();
  wake();
}

TEST(ScreenCapture, WithoutDamageEveryCaptureIsWhole) {
  lw::test::Xvfb xvfb(64, 64, {"-extension", "DAMAGE"});
  ASSERT_TRUE(xvfb.ok());
  auto capture = make_screen_capture(xvfb.display());
  DisplayMonitor whole;
  whole.width = 64;
  whole.height = 64;
  PictureBuffer buffer;
  for (int i = 0; i < 2; ++i) {
    auto shot = capture->capture(whole, buffer);
    ASSERT_TRUE(shot.ok()) << shot.error();
    EXPECT_FALSE(shot->changed);
    EXPECT_EQ(buffer.rgba.size(), 64u * 64u * 4u);
  }
}

TEST(ScreenCapture, ListsMonitorsOfTheScreen) {
  lw::test::Xvfb xvfb(1000, 400);
  ASSERT_TRUE(xvfb.ok());
  ASSERT_EQ(xvfb.run("xrandr --setmonitor Left 600/160x400/100+0+0 none >/dev/null 2>&1"), 0);
  ASSERT_EQ(xvfb.run("xrandr --setmonitor Right 400/100x400/100+600+0 none >/dev/null 2>&1"), 0);
  auto capture = make_screen_capture(xvfb.display());
  auto list = capture->monitors();
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<DisplayMonitor> named;
  for (const auto& m : *list) {
    if (m.name == "Left" || m.name == "Right") named.push_back(m);
  }
  ASSERT_EQ(named.size(), 2u);
  std::sort(named.begin(), named.end(), [](auto& a, auto& b) { return a.x < b.x; });
  EXPECT_EQ(named[0].name, "Left");
  EXPECT_EQ((std::array<long, 4>{named[0].x, named[0].y, named[0].width, named[0].height}),
            (std::array<long, 4>{0, 0, 600, 400}));
  EXPECT_EQ((std::array<long, 4>{named[1].x, named[1].y, named[1].width, named[1].height}),
            (std::array<long, 4>{600, 0, 400, 400}));
  EXPECT_NE(named[0].id, named[1].id);

}

TEST(ScreenCapture, ALayoutChangeMakesTheListedRectanglesSuspect) {
  lw::test::Xvfb xvfb(1000, 400);
  ASSERT_TRUE(xvfb.ok());
  ASSERT_EQ(xvfb.run("xrandr --setmonitor Left 600/160x400/100+0+0 none >/dev/null 2>&1"), 0);
  auto capture = make_screen_capture(xvfb.display());
  auto find_left = [&]() -> std::optional<DisplayMonitor> {
    auto list = capture->monitors();
    if (!list) return std::nullopt;
    for (const auto& m : *list) {
      if (m.name == "Left") return m;
    }
    return std::nullopt;
  };
  auto left = find_left();
  ASSERT_TRUE(left);
  PictureBuffer rgba;
  ASSERT_TRUE(capture->capture(*left, rgba).ok());

  // The screen shrinks under the monitor.
  xvfb.run("xrandr --output screen --off >/dev/null 2>&1");
  xvfb.run("xrandr --fb 800x300 >/dev/null 2>&1");
  ASSERT_EQ(xvfb.run("xdpyinfo | grep -q '800x300 pixels'"), 0);
  auto stale = capture->capture(*left, rgba);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), "the monitor layout changed");

  // Listed again, the monitor is captured as far as it is still on the screen.
  left = find_left();
  ASSERT_TRUE(left);
  auto part = capture->capture(*left, rgba);
  ASSERT_TRUE(part.ok()) << part.error();
  EXPECT_EQ((std::array<long, 4>{part->x, part->y, part->width, part->height}),
            (std::array<long, 4>{0, 0, 600, 300}));
}

TEST(ScreenCapture, ReportsErrorsInsteadOfEndingTheProcess) {
  auto nowhere = make_screen_capture(":65000");
  EXPECT_FALSE(nowhere->monitors().ok());
  PictureBuffer rgba;
  DisplayMonitor m;
  m.width = m.height = 10;
  auto missing = nowhere->capture(m, rgba);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("cannot open X display"), std::string::npos) << missing.error();

  // The server going away mid-session is an error, and a new server is found again.
  auto xvfb = std::make_unique<lw::test::Xvfb>(64, 64);
  ASSERT_TRUE(xvfb->ok());
  auto capture = make_screen_capture(xvfb->display());
  ASSERT_TRUE(capture->capture(m, rgba).ok());
  xvfb.reset();
  EXPECT_FALSE(capture->capture(m, rgba).ok());
  // The next call connects afresh; whether a server answers on that number
  // depends on other tests that may have taken it meanwhile.
  (void)capture->monitors();

  // A rectangle wholly outside the screen is refused; one partly outside gives
  // its visible part.
  lw::test::Xvfb small(64, 64);
  auto other = make_screen_capture(small.display());
  m.x = 100;
  EXPECT_FALSE(other->capture(m, rgba).ok());
  m.x = 60;
  m.y = -4;
  auto part = other->capture(m, rgba);
  ASSERT_TRUE(part.ok()) << part.error();
  EXPECT_EQ((std::array<long, 4>{part->x, part->y, part->width, part->height}),
            (std::array<long, 4>{60, 0, 4, 6}));
  EXPECT_EQ(rgba.rgba.size(), 4u * 6u * 4u);
}

TEST(Edid, ReadsTheMonitorNameDescriptor) {
  std::vector<std::uint8_t> edid(128, 0);
  const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), edid.begin());
  // A timing descriptor first (non-zero clock), then the name descriptor.
  edid[54] = 0x01;
  edid[54 + 3] = 0xFC;  // looks like a name but is a timing: must be skipped
  const char name[] = "DELL U2720Q\n ";
  edid[72 + 3] = 0xFC;
  std::copy(name, name + 13, edid.begin() + 72 + 5);
  EXPECT_EQ(lw::platform::x11::edid_monitor_name(edid), "DELL U2720Q");

  auto blank = edid;
  std::fill(blank.begin() + 72 + 5, blank.begin() + 90, ' ');
  EXPECT_EQ(lw::platform::x11::edid_monitor_name(blank), "");
  EXPECT_EQ(lw::platform::x11::edid_monitor_name(std::span(edid).first(100)), "");
  auto bad_header = edid;
  bad_header[1] = 0;
  EXPECT_EQ(lw::platform::x11::edid_monitor_name(bad_header), "");
}

}  // namespace
