// The monitor's own name from its EDID block (the "monitor name" descriptor).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lw::platform::x11 {

// The name the monitor reports in its base EDID block, trimmed; empty when the
// block is too short, has no name descriptor or the name is blank.
std::string edid_monitor_name(std::span<const std::uint8_t> edid);

}  // namespace lw::platform::x11
