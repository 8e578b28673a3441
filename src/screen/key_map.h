// From a browser keyboard event's `code` (the physical key, e.g. "KeyA") to a
// Windows-style virtual-key code, the key name the platform's injector takes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lw::screen {

// None for a code without a key. Pure; any thread may call it.
std::optional<std::uint32_t> map_key_code(std::string_view code);

// The key codes a special_key name presses, in pressing order (released in
// reverse); empty for a name outside the table.
std::span<const std::string_view> special_key_codes(std::string_view name);

}  // namespace lw::screen
