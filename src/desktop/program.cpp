#include "desktop/program.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.h"
#include "desktop/commands.h"
#include "desktop/console.h"
#include "desktop/headless.h"
#include "desktop/instance.h"
#include "desktop/runtime.h"
#include "platform/runtime_dir.h"
#include "platform/stop_signals.h"

#ifdef LW_HAVE_WEBVIEW
#include "desktop/webview_shell.h"
#endif

namespace lw::desktop {

namespace {

void say(const std::string& line) { say_line(line); }

// A request from another start of the program (see instance.h).
Result<void> handle_instance_request(Desktop& desktop, const std::string& line) {
  if (line == "show") {
    if (desktop.windows) desktop.windows->show_main();
    else say("Status: another start of Lanternwick asked for the main window (none without a display)");
    return {};
  }
  if (line.starts_with("quit ")) {
    CommandCall call{"main", "", true, "quit_app", nlohmann::json{{"password", line.substr(5)}}.dump(
                                                       -1, ' ', false, nlohmann::json::error_handler_t::replace)};
    LW_TRY(run_command(desktop, call));
    return {};
  }
  return fail("unknown request");
}

}  // namespace

int desktop_command(std::span<char*> args) {
  // Before its first line (a switch it ignores, the port, a build without
  // windows): run as a background job, the desktop goes on serving, and a line
  // it writes under `stty tostop` must not stop it.
  platform::keep_serving_in_background();
  bool background = false;
  bool headless = false;
  // Only these two switches mean something here; anything else (a switch of a
  // later version, a typo) is ignored, and said so.
  for (char* a : args) {
    std::string_view arg(a);
    if (arg == "--background") {
      background = true;
    } else if (arg == "--headless") {
      headless = true;
    } else {
      logger("ostrane_desktop")->info("ignoring the argument '{}'", printable(arg));
    }
  }
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) headless = true;

  auto runtime_dir = platform::user_runtime_dir();
  auto claim = runtime_dir ? claim_instance(*runtime_dir) : Result<InstanceClaim>(fail(runtime_dir.error()));
  if (!claim) {
    const std::string reason = "could not acquire the Lanternwick instance lock: " + claim.error();
#ifdef LW_HAVE_WEBVIEW
    if (!headless) {
      tell_start_failure("", reason);
      return 0;
    }
#endif
    std::fprintf(stderr, "%s\n", reason.c_str());
    return 0;
  }
  if (!claim->first()) {
    if (auto handed = send_instance_request(*runtime_dir, "show"); !handed)
      logger("ostrane_desktop")->warn("{}", handed.error());
    std::fprintf(stderr, "%s\n", kAlreadyRunning.data());
    return 0;
  }

  RuntimeOptions options;
  options.server_port = server_port_setting();
  HeadlessFrontEnd front;
  front.instance_dir = *runtime_dir;
  front.on_instance_request = handle_instance_request;
  if (headless) return run_headless(std::move(options), std::move(front));
#ifdef LW_HAVE_WEBVIEW
  return run_windowed(std::move(options), *runtime_dir, background,
                      [](Desktop& d, const std::string& line) { return handle_instance_request(d, line); });
#else
  (void)background;
  logger("ostrane_desktop")->warn("built without desktop windows: running without them");
  return run_headless(std::move(options), std::move(front));
#endif
}

}  // namespace lw::desktop
