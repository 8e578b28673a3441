// The system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace lw::platform {

// Fills `out` from the kernel's random source. It cannot fail on supported
// systems; if it ever does, the process stops rather than use weak bytes.
void system_random(std::span<std::uint8_t> out);

}  // namespace lw::platform
