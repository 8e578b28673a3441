// The program's commands; each returns the process exit code.
#pragma once

#include <span>

namespace lw::cli {

int server_command(std::span<char*> args);
int host_command(std::span<char*> args);
int wake_command(std::span<char*> args);
int discover_command(std::span<char*> args);

// One change (or look) at the host's settings, from `lanternwick host`'s options.
struct HostSettingsAction {
  enum class Kind { SetPassword, ClearPassword, Approval, TwoFactor, Show };
  Kind kind = Kind::Show;
  bool on = false;  // approval on/off; two-factor setup/off
};
int host_settings_command(const HostSettingsAction& action);

}  // namespace lw::cli
