// The host services without windows, as `lanternwick --headless` and
// `lanternwick host` run them: the runtime, the lines scripts read on standard
// output ("Password: …", "ID: …", "Viewer: …", status changes), and an orderly
// stop on SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "desktop/runtime.h"

namespace lw::desktop {

struct HeadlessFrontEnd {
  // Someone can answer approval requests here (the host command on a terminal).
  bool answers_approvals = false;
  // Once the services run (on the main thread): the front end posts its own
  // work to runtime.executor(), where on_event runs too.
  std::function<void(DesktopRuntime&)> started;
  // Every host event after its line was printed (on the runtime's loop).
  std::function<void(const host::HostStatusEvent&)> on_event;
  // The services have stopped and the loop has ended, but the runtime is not
  // yet destroyed: the front end lets go of what it made on the loop.
  std::function<void()> after_stop;
  // The desktop's hand-over socket folder: other starts of the program reach
  // this one there, and each request they send goes to on_instance_request.
  std::optional<std::filesystem::path> instance_dir;
  std::function<Result<void>(Desktop&, const std::string& line)> on_instance_request;
};

// Runs until a signal or a quit; the exit code. The command that runs it has
// already stopped minding the terminal's job control
// (platform::keep_serving_in_background), before it wrote anything.
int run_headless(RuntimeOptions options, HeadlessFrontEnd front);

// The status line of the no-terminal, approval-on case.
inline constexpr const char* kApprovalNeedsPassword =
    "Status: approval is on and no one is here to answer, so viewers need the permanent password "
    "(set it with 'lanternwick host --set-password', or turn approval off with "
    "'lanternwick host --approval off')";

}  // namespace lw::desktop
