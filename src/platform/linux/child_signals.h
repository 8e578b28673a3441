// Signals this program ignores for its own sake (keep_serving_in_background):
// an ignored signal stays ignored across exec, so every program it starts gets
// their default handling back.
#pragma once

#include <signal.h>

namespace lw::platform {

inline constexpr int kIgnoredForThisProgramOnly[] = {SIGTTIN, SIGTTOU};

// In a forked child before exec (sigaction is safe there).
inline void restore_default_signals_in_child() {
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigemptyset(&deflt.sa_mask);
  for (int sig : kIgnoredForThisProgramOnly) ::sigaction(sig, &deflt, nullptr);
}

}  // namespace lw::platform
