#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/result.h"
#include "core/utf8.h"

using namespace std::chrono_literals;

namespace {
lw::Result<int> parse_positive(int v) {
  if (v <= 0) return lw::fail("not positive");
  return v;
}
lw::Result<int> doubled(int v) {
  LW_TRY_ASSIGN(int x, parse_positive(v));
  return x * 2;
}
lw::Result<void> checked(int v) {
  LW_TRY(parse_positive(v));
  return {};
}
}  // namespace

TEST(Result, CarriesValueOrWrappedError) {
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(std::move(bad).context("parse").error(), "parse: not positive");
  EXPECT_TRUE(checked(1));
  EXPECT_EQ(checked(0).error(), "not positive");
}

TEST(Utf8, SanitizeReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated 3-byte sequence: one mark
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three marks
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lw::utf8::sanitize(c.in), c.out) << c.in;
    EXPECT_TRUE(lw::utf8::is_valid(lw::utf8::sanitize(c.in)));
  }
}

TEST(Utf8, TrimUsesUnicodeWhiteSpaceAndTruncateCountsCharacters) {
  EXPECT_EQ(lw::utf8::trim("\xE3\x80\x80 \t my pc\xC2\xA0\n"), "my pc");
  EXPECT_EQ(lw::utf8::trim(" \xE2\x80\x8B "), "\xE2\x80\x8B");  // zero-width space is not White_Space
  EXPECT_EQ(lw::utf8::trim("   "), "");
  EXPECT_EQ(lw::utf8::truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(lw::utf8::truncate_chars("ab", 5), "ab");
  EXPECT_EQ(lw::utf8::char_count("\xF0\x9F\x98\x80x"), 2u);
}

TEST(Clock, ManualClockMovesBothReadingsOnlyWhenTold) {
  lw::ManualClock clock(100);
  auto t0 = clock.now();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(45s);
  EXPECT_EQ(clock.now() - t0, 45s);
  EXPECT_EQ(clock.unix_secs(), 145);
  clock.set_unix_secs(-5);
  EXPECT_EQ(clock.unix_secs(), 0);
  EXPECT_GT(lw::system_clock().unix_secs(), 1'600'000'000);
}

TEST(Log, PrintableEscapesWhatCouldForgeALogLine) {
  EXPECT_EQ(lw::printable("my pc"), "my pc");
  EXPECT_EQ(lw::printable("a\nb\r\x1b[2J\\"), "a\\x0ab\\x0d\\x1b[2J\\x5c");
  EXPECT_EQ(lw::printable("caf\xC3\xA9"), "caf\xC3\xA9");
}

// A UTF-8 terminal obeys the C1 controls too (U+009B is a CSI), and a byte
// that is no UTF-8 may be one on a terminal of another encoding.
TEST(Log, PrintableEscapesC1ControlsAndBytesThatAreNoUtf8) {
  EXPECT_EQ(lw::printable("a\xC2\x9B" "31m\xC2\x85z"), "a\\xc2\\x9b31m\\xc2\\x85z");
  EXPECT_EQ(lw::printable("\x9B" "2J\xFF"), "\\x9b2J\\xff");
  EXPECT_EQ(lw::printable("\xC2\xA0\xE2\x82\xAC"), "\xC2\xA0\xE2\x82\xAC") << "printable characters stay";
}
