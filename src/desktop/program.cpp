#include "desktop/program.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/log.h"
#include "desktop/commands.h"
#include "desktop/console.h"
#include "desktop/instance.h"
#include "desktop/runtime.h"
#include "net/http_base_url.h"
#include "platform/runtime_dir.h"

#ifdef LW_HAVE_WEBVIEW
#include "desktop/webview_shell.h"
#endif

namespace lw::desktop {

namespace {

void say(const std::string& line) { say_line(line); }

// The embedded server's port: 21118, or LANTERNWICK_SERVER_PORT (a setting for
// a second copy on one machine, and for tests).
std::uint16_t server_port_setting() {
  const char* env = std::getenv("LANTERNWICK_SERVER_PORT");
  if (!env || !*env) return kServerPort;
  char* end = nullptr;
  long v = std::strtol(env, &end, 10);
  if (*end != '\0' || v < 1 || v > 65535) {
    logger("ostrane_desktop")->warn("LANTERNWICK_SERVER_PORT '{}' is not a port; using {}", env, kServerPort);
    return kServerPort;
  }
  return static_cast<std::uint16_t>(v);
}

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

int run_headless(RuntimeOptions options, const std::filesystem::path& runtime_dir) {
  // Stop signals are caught before any thread starts, so every thread inherits the mask.
  boost::asio::io_context signals_ctx(1);
  boost::asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  int exit_code = 0;
  auto finish = [&](int code) {
    std::lock_guard lock(mu);
    if (!stop) exit_code = code;
    stop = true;
    cv.notify_all();
  };
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) finish(0);
  });
  std::thread signal_thread([&] { signals_ctx.run(); });

  std::optional<std::string> shown_id;
  std::string viewer_base;
  options.on_event = [&](const host::HostStatusEvent& event) {
    if (auto* r = std::get_if<host::status::Registered>(&event); r && shown_id != r->id) {
      shown_id = r->id;
      say("ID: " + r->id);
      say("Viewer: " + viewer_base + "/?id=" + r->id);
    }
    say(status_line(event));
    if (std::holds_alternative<host::status::ApprovalRequest>(event))
      say("Status: no window to answer; the request expires unanswered");
  };
  DesktopRuntime runtime(std::move(options));
  viewer_base = net::http_base_url(runtime.settings_at_start().server);
  say("Password: " + runtime.session_password());
  runtime.setup(nullptr, finish);
  if (auto state = runtime.desktop().state.server->state(); state.kind == ServerState::Kind::Running)
    say("Status: rendezvous server running at " + state.text);
  else if (state.kind == ServerState::Kind::Failed)
    say("Status: rendezvous server failed: " + state.text);
  logger("ostrane_desktop")->info("no display: running without windows or tray");

  auto listener = listen_for_instances(runtime_dir, [&](const std::string& line) {
    return handle_instance_request(runtime.desktop(), line);
  });
  if (!listener) logger("ostrane_desktop")->warn("{}", listener.error());

  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop; });
  }
  if (listener) listener->reset();
  runtime.stop();
  signals_ctx.stop();
  signal_thread.join();
  say("Status: stopped");
  return exit_code;
}

}  // namespace

int desktop_command(std::span<char*> args) {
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
    std::fprintf(stderr, "could not acquire the Lanternwick instance lock: %s\n", claim.error().c_str());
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
  if (headless) return run_headless(std::move(options), *runtime_dir);
#ifdef LW_HAVE_WEBVIEW
  return run_windowed(std::move(options), *runtime_dir, background,
                      [](Desktop& d, const std::string& line) { return handle_instance_request(d, line); });
#else
  (void)background;
  logger("ostrane_desktop")->warn("built without desktop windows: running without them");
  return run_headless(std::move(options), *runtime_dir);
#endif
}

}  // namespace lw::desktop
