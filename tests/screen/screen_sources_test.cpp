#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "screen/real_screens.h"
#include "screen/screen_check.h"
#include "screen/screen_source.h"
#include "screen/test_pattern.h"

namespace lw::screen {
namespace {

using Pixel = std::array<int, 4>;

Pixel at(const CapturedFrame& f, std::size_t x, std::size_t y) {
  const std::uint8_t* p = &f.pixels[(y * f.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The white square's columns on row 350.
std::pair<std::size_t, std::size_t> square_columns(const CapturedFrame& f) {
  std::size_t first = f.width, last = 0;
  for (std::size_t x = 0; x < f.width; ++x) {
    if (at(f, x, 350) == Pixel{255, 255, 255, 255}) {
      first = std::min(first, x);
      last = x;
    }
  }
  return {first, last};
}

TEST(TestPattern, DrawsRampsAndAMovingSquare) {
  TestPattern pattern;
  auto list = pattern.monitors();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (lw::protocol::MonitorInfo{0, "Test pattern", 1280, 720, true}));

  std::vector<std::pair<std::size_t, std::size_t>> squares;
  for (std::uint32_t n = 1; n <= 148; ++n) {
    auto frame = pattern.capture(n % 3 == 0 ? 7 : 0, {});  // the index makes no difference
    ASSERT_TRUE(frame.ok());
    ASSERT_EQ(frame->width, 1280u);
    ASSERT_EQ(frame->height, 720u);
    ASSERT_EQ(frame->pixels.size(), 1280u * 720u * 4u);
    EXPECT_EQ(frame->scale, 1.0f);
    if (n == 1 || n == 147 || n == 148) {
      squares.push_back(square_columns(*frame));
      EXPECT_EQ(at(*frame, 0, 0), (Pixel{0, 0, 160, 255}));
      EXPECT_EQ(at(*frame, 1279, 719), (Pixel{254, 254, 160, 255}));
      EXPECT_EQ(at(*frame, 640, 360), (Pixel{127, 127, 160, 255}));
      EXPECT_EQ(at(*frame, 200, 299), (Pixel{255 * 200 / 1280, 255 * 299 / 720, 160, 255}));
    }
  }
  using Cols = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(squares, (std::vector<Cols>{{8, 107}, {1176, 1275}, {4, 103}}));
}

TEST(ScreenSourceFactory, OnlyExactlyOneSelectsTheTestPattern) {
  struct Case {
    const char* value;  // nullptr: unset
    bool pattern;
  };
  for (auto c : {Case{"1", true}, Case{nullptr, false}, Case{"", false}, Case{"0", false},
                 Case{"1 ", false}, Case{" 1", false}, Case{"01", false}, Case{"11", false},
                 Case{"yes", false}, Case{"true", false}, Case{"\xff", false}}) {
    if (c.value) {
      setenv("OSTRANE_TEST_PATTERN", c.value, 1);
    } else {
      unsetenv("OSTRANE_TEST_PATTERN");
    }
    auto maker = screen_source_factory();
    setenv("OSTRANE_TEST_PATTERN", c.pattern ? "0" : "1", 1);  // read once, at the factory
    auto source = maker();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(dynamic_cast<TestPattern*>(source.get()) != nullptr, c.pattern)
        << (c.value ? c.value : "(unset)");
  }
  unsetenv("OSTRANE_TEST_PATTERN");
}

// A capture facility whose monitors and failures the test sets.
struct FakeFacility final : lw::platform::ScreenCapture {
  std::vector<lw::platform::DisplayMonitor> list;
  bool listing_fails = false;
  std::optional<std::string> capture_error;
  int listings = 0;
  std::vector<std::string> captured;  // names of the captured monitors

  Result<std::vector<lw::platform::DisplayMonitor>> monitors() override {
    ++listings;
    if (listing_fails) return fail("enumeration failed");
    return list;
  }
  Result<lw::platform::PictureRect> capture(const lw::platform::DisplayMonitor& m,
                                            lw::platform::PictureBuffer& buffer) override {
    captured.push_back(m.name);
    if (capture_error) return fail(*capture_error);
    buffer.rgba.assign(std::size_t(m.width) * m.height * 4, 7);
    return lw::platform::PictureRect{m.x, m.y, m.width, m.height, std::nullopt};
  }
};

lw::platform::DisplayMonitor monitor(std::uint64_t id, std::string name, bool primary, int x, std::uint32_t w) {
  lw::platform::DisplayMonitor m;
  m.id = id;
  m.name = std::move(name);
  m.primary = primary;
  m.x = x;
  m.y = -20;
  m.width = w;
  m.height = 30;
  return m;
}

TEST(RealScreens, ListsThePrimaryFirstAndCapturesByThatOrder) {
  auto facility = std::make_unique<FakeFacility>();
  FakeFacility& fake = *facility;
  fake.list = {monitor(5, "Left", false, -40, 40), monitor(6, "Main", true, 0, 50), monitor(7, "", false, 50, 20)};
  RealScreens screens(std::move(facility));

  auto list = screens.monitors();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (lw::protocol::MonitorInfo{0, "Main", 50, 30, true}));
  EXPECT_EQ(list[1], (lw::protocol::MonitorInfo{1, "Left", 40, 30, false}));
  EXPECT_EQ(list[2], (lw::protocol::MonitorInfo{2, "Display 3", 20, 30, false}));

  auto first = screens.capture(0, {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->width, 50u);
  EXPECT_EQ(first->origin_x, 0);
  EXPECT_EQ(first->origin_y, -20);
  auto left = screens.capture(1, {});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->origin_x, -40);
  ASSERT_TRUE(screens.capture(7, {}).ok());  // gone: the primary
  EXPECT_EQ(fake.captured, (std::vector<std::string>{"Main", "Left", "Main"}));
}

TEST(RealScreens, FailuresDegradeAndTheNextCaptureEnumeratesAgain) {
  auto facility = std::make_unique<FakeFacility>();
  FakeFacility& fake = *facility;
  RealScreens screens(std::move(facility));

  fake.listing_fails = true;
  EXPECT_TRUE(screens.monitors().empty());
  auto none = screens.capture(0, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no monitors found");

  fake.listing_fails = false;
  fake.list = {monitor(1, "A", true, 0, 10)};
  fake.capture_error = "grab refused";
  auto refused = screens.capture(0, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "grab refused");

  // After the failure the monitors are listed afresh: B replaced A meanwhile.
  fake.capture_error.reset();
  fake.list = {monitor(2, "B", true, 0, 12)};
  int listings = fake.listings;
  auto again = screens.capture(0, {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(fake.listings, listings + 1);
  EXPECT_EQ(fake.captured.back(), "B");
  EXPECT_EQ(again->width, 12u);
}

// What the host says at start (and a viewer is told) when it has no screen.
TEST(ScreenCheck, SaysWhyThereIsNoScreenAndHowToGetOne) {
  struct Case {
    const char* display;  // nullptr: unset
    const char* pattern;
    const char* says;     // nullptr: there is a screen
  };
  for (auto c : {Case{nullptr, nullptr, "DISPLAY is not set"}, Case{"", "0", "DISPLAY is not set"},
                 Case{":9876", nullptr, "cannot open X display \":9876\""}, Case{nullptr, "1", nullptr}}) {
    if (c.display) setenv("DISPLAY", c.display, 1); else unsetenv("DISPLAY");
    if (c.pattern) setenv("OSTRANE_TEST_PATTERN", c.pattern, 1); else unsetenv("OSTRANE_TEST_PATTERN");
    auto checked = check_screen();
    if (!c.says) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked) << (c.display ? c.display : "(unset)");
    const std::string& line = checked.error();
    EXPECT_TRUE(line.starts_with("no screen to share: ")) << line;
    for (const char* named : {c.says, "DISPLAY", "OSTRANE_TEST_PATTERN=1"})
      EXPECT_NE(line.find(named), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line";
  }
  unsetenv("OSTRANE_TEST_PATTERN");

  RealScreens empty(std::make_unique<FakeFacility>());
  auto none = check_screen(empty);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("the display has no monitors"), std::string::npos) << none.error();
}

}  // namespace
}  // namespace lw::screen
