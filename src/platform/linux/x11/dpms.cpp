// Display power through the DPMS extension: force the monitors off, and back on.
#include "platform/display_power.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include <utility>

#include "platform/linux/x11/x_display.h"

namespace lw::platform {

namespace {

using x11::ErrorTrap;
using x11::XDisplay;

class DpmsDisplayPower final : public DisplayPower {
 public:
  explicit DpmsDisplayPower(std::string display) : name_(std::move(display)) {}

  Result<void> power_down() override {
    LW_TRY_ASSIGN(Display * dpy, connection());
    int event_base = 0, error_base = 0;
    if (!DPMSQueryExtension(dpy, &event_base, &error_base) || !DPMSCapable(dpy)) {
      return fail("the display does not support power control (DPMS)");
    }
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(dpy, &level, &enabled);
    ErrorTrap trap(dpy);
    // Forcing a level needs DPMS on; remember to give the user's choice back.
    if (!enabled) {
      DPMSEnable(dpy);
      enabled_by_us_ = true;
    }
    DPMSForceLevel(dpy, DPMSModeOff);
    LW_TRY(trap.check("display power-down"));
    return still_connected();
  }

  Result<void> power_up() override {
    LW_TRY_ASSIGN(Display * dpy, connection());
    int event_base = 0, error_base = 0;
    if (!DPMSQueryExtension(dpy, &event_base, &error_base)) return fail("the display has no DPMS");
    ErrorTrap trap(dpy);
    DPMSForceLevel(dpy, DPMSModeOn);
    if (enabled_by_us_) {
      DPMSDisable(dpy);
      enabled_by_us_ = false;
    }
    LW_TRY(trap.check("display power-up"));
    return still_connected();
  }

 private:
  // A connection that broke during a call took its requests with it.
  Result<void> still_connected() const {
    if (display_->lost()) return fail("the connection to the X display was lost");
    return {};
  }

  // Opened on first use and again after the connection was lost.
  Result<Display*> connection() {
    if (!display_ || display_->lost()) {
      display_.reset();
      LW_TRY_ASSIGN(display_, XDisplay::open(name_));
    }
    return display_->get();
  }

  std::string name_;
  std::unique_ptr<XDisplay> display_;
  bool enabled_by_us_ = false;
};

}  // namespace

std::unique_ptr<DisplayPower> open_display_power(const std::string& display) {
  return std::make_unique<DpmsDisplayPower>(display);
}

}  // namespace lw::platform
