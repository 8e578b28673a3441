#include "screen/key_map.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lw::screen {
namespace {

struct KeyCase {
  const char* code;
  std::optional<std::uint32_t> vk;
};

TEST(MapKeyCode, FollowsTheRulesInOrder) {
  const std::vector<KeyCase> cases = {
      {"KeyA", 0x41},          {"KeyZ", 0x5A},          {"Keya", std::nullopt},  {"Key", std::nullopt},
      {"KeyAB", std::nullopt}, {"Digit0", 0x30},        {"Digit9", 0x39},        {"DigitX", std::nullopt},
      {"Numpad0", 0x60},       {"Numpad9", 0x69},       {"NumpadAdd", 0x6B},     {"NumpadEnter", 0x0D},
      {"NumpadDecimal", 0x6E}, {"F1", 0x70},            {"F24", 0x87},           {"F+1", 0x70},
      {"F01", 0x70},           {"F0", std::nullopt},    {"F25", std::nullopt},   {"Fn", std::nullopt},
      {"F", std::nullopt},     {"F99999999999", std::nullopt},                   {"Enter", 0x0D},
      {"Space", 0x20},         {"MetaLeft", 0x5B},      {"OSRight", 0x5C},       {"ShiftLeft", 0xA0},
      {"AltRight", 0xA5},      {"Quote", 0xDE},         {"IntlBackslash", 0xE2}, {"enter", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(map_key_code(c.code), c.vk) << c.code;
}

// Only the ten digit keys of the numpad exist: larger numbers would reach key
// codes far beyond the numpad block.
TEST(MapKeyCode, NumpadNumbersBeyondNineAreUnmapped) {
  for (const char* code : {"Numpad10", "Numpad+5", "Numpad05", "Numpad159", "Numpad4294967295", "Numpad"}) {
    EXPECT_EQ(map_key_code(code), std::nullopt) << code;
  }
}

TEST(SpecialKeyCodes, ListsTheCombinationAndEveryCodeMaps) {
  auto codes = special_key_codes("ctrl_alt_del");
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes[0], "ControlLeft");
  EXPECT_EQ(codes[2], "Delete");
  for (const char* name : {"win", "win_d", "win_r", "alt_tab", "ctrl_alt_del", "print_screen", "ctrl_shift_esc"}) {
    auto keys = special_key_codes(name);
    EXPECT_FALSE(keys.empty()) << name;
    for (auto code : keys) EXPECT_TRUE(map_key_code(code).has_value()) << code;
  }
  EXPECT_TRUE(special_key_codes("reboot").empty());
}

}  // namespace
}  // namespace lw::screen
