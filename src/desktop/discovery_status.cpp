#include "desktop/discovery_status.h"

#include "desktop/json_out.h"

namespace lw::desktop {

std::string shown_status(std::string host_status, const std::optional<std::string>& discovery_off) {
  if (!discovery_off) return host_status;
  return std::move(host_status) + " \u00b7 Discovery by address is off: " + *discovery_off;
}

void set_discovery_off(AppState& state, WindowHost* windows, std::optional<std::string> off_reason) {
  {
    std::lock_guard lock(state.discovery_off->mu);
    state.discovery_off->value = off_reason;
  }
  if (windows) windows->emit("discovery", R"({"off":)" + json_string_or_null(off_reason) + "}");
}

}  // namespace lw::desktop
