#include "platform/stop_signals.h"

#include <signal.h>

#include "platform/linux/child_signals.h"

namespace lw::platform {

const std::vector<int>& stop_signals() {
  static const std::vector<int> signals = [] {
    std::vector<int> list{SIGINT, SIGTERM};
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) list.push_back(SIGHUP);
    return list;
  }();
  return signals;
}

void prepare_process_signals() {
  (void)stop_signals();  // before anything handles SIGHUP
  // A handler that does nothing rather than SIG_IGN: an ignored signal stays
  // ignored across exec, a handled one goes back to the default there.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void keep_serving_in_background() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : kIgnoredForThisProgramOnly) ::sigaction(sig, &ignore, nullptr);
}

}  // namespace lw::platform
