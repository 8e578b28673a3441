#include "screen/key_map.h"

#include <array>
#include <charconv>
#include <utility>

namespace lw::screen {

namespace {

// "digits only, with an optional plus sign before them"; none on overflow.
std::optional<std::uint32_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

constexpr auto kNamedKeys = std::to_array<std::pair<std::string_view, std::uint32_t>>({
    {"Backspace", 0x08},     {"Tab", 0x09},          {"Enter", 0x0D},
    {"NumpadEnter", 0x0D},   {"Pause", 0x13},        {"CapsLock", 0x14},
    {"Escape", 0x1B},        {"Space", 0x20},        {"PageUp", 0x21},
    {"PageDown", 0x22},      {"End", 0x23},          {"Home", 0x24},
    {"ArrowLeft", 0x25},     {"ArrowUp", 0x26},      {"ArrowRight", 0x27},
    {"ArrowDown", 0x28},     {"PrintScreen", 0x2C},  {"Insert", 0x2D},
    {"Delete", 0x2E},        {"MetaLeft", 0x5B},     {"OSLeft", 0x5B},
    {"MetaRight", 0x5C},     {"OSRight", 0x5C},      {"ContextMenu", 0x5D},
    {"NumpadMultiply", 0x6A}, {"NumpadAdd", 0x6B},   {"NumpadSubtract", 0x6D},
    {"NumpadDecimal", 0x6E}, {"NumpadDivide", 0x6F}, {"NumLock", 0x90},
    {"ScrollLock", 0x91},    {"ShiftLeft", 0xA0},    {"ShiftRight", 0xA1},
    {"ControlLeft", 0xA2},   {"ControlRight", 0xA3}, {"AltLeft", 0xA4},
    {"AltRight", 0xA5},      {"Semicolon", 0xBA},    {"Equal", 0xBB},
    {"Comma", 0xBC},         {"Minus", 0xBD},        {"Period", 0xBE},
    {"Slash", 0xBF},         {"Backquote", 0xC0},    {"BracketLeft", 0xDB},
    {"Backslash", 0xDC},     {"BracketRight", 0xDD}, {"Quote", 0xDE},
    {"IntlBackslash", 0xE2},
});

struct SpecialKey {
  std::string_view name;
  std::array<std::string_view, 3> codes;
  std::size_t count;
};

constexpr std::array<SpecialKey, 7> kSpecialKeys{{
    {"win", {"MetaLeft"}, 1},
    {"win_d", {"MetaLeft", "KeyD"}, 2},
    {"win_r", {"MetaLeft", "KeyR"}, 2},
    {"alt_tab", {"AltLeft", "Tab"}, 2},
    {"ctrl_alt_del", {"ControlLeft", "AltLeft", "Delete"}, 3},
    {"print_screen", {"PrintScreen"}, 1},
    {"ctrl_shift_esc", {"ControlLeft", "ShiftLeft", "Escape"}, 3},
}};

}  // namespace

std::optional<std::uint32_t> map_key_code(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return static_cast<std::uint32_t>(code[3]);
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return static_cast<std::uint32_t>(code[5]);
  }
  // Only the ten digit keys exist; a larger "number" would name a code past the
  // numpad block, so anything else falls through to the named keys.
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return 0x60u + static_cast<std::uint32_t>(code[6] - '0');
  }
  if (code.starts_with("F")) {
    if (auto n = parse_unsigned(code.substr(1)); n && *n >= 1 && *n <= 24) return 0x6Fu + *n;
  }
  for (const auto& [name, vk] : kNamedKeys) {
    if (name == code) return vk;
  }
  return std::nullopt;
}

std::span<const std::string_view> special_key_codes(std::string_view name) {
  for (const auto& special : kSpecialKeys) {
    if (special.name == name) return {special.codes.data(), special.count};
  }
  return {};
}

}  // namespace lw::screen
