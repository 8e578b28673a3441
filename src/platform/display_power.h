// Powering the physical display down and up while the desktop is watched remotely.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"

namespace lw::platform {

class DisplayPower {
 public:
  virtual ~DisplayPower() = default;
  virtual Result<void> power_down() = 0;
  // Undoes power_down, including any setting it had to change.
  virtual Result<void> power_up() = 0;
};

// Display power of the X display `display` (":N"; empty means $DISPLAY). Always
// gives an object; when the display or its power control is missing, the calls fail.
std::unique_ptr<DisplayPower> open_display_power(const std::string& display);

}  // namespace lw::platform
