#include "desktop/headless.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "desktop/console.h"
#include "desktop/event_lines.h"
#include "desktop/instance.h"
#include "platform/stop_signals.h"
#include "screen/screen_check.h"

namespace lw::desktop {

namespace {

void say(const std::string& line) { say_line(line); }

std::string describe(const net::InternetState& state) {
  switch (state.kind) {
    case net::InternetState::Kind::Off:
      return "off";
    case net::InternetState::Kind::Downloading:
      return "downloading the tunnel client";
    case net::InternetState::Kind::Starting:
      return "starting the tunnel";
    case net::InternetState::Kind::Online:
      return "online at " + lw::printable(state.text);
    case net::InternetState::Kind::Failed:
      return "failed: " + lw::printable(state.text);
  }
  return {};
}

}  // namespace

int run_headless(RuntimeOptions options, HeadlessFrontEnd front) {
  // Before anything of the host starts: a second host would fight the first.
  auto settings_lock = claim_host_settings();
  if (!settings_lock) {
    std::fprintf(stderr, "lanternwick: %s\n", settings_lock.error().c_str());
    return 1;
  }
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

  // Lines of this run only: the id and the viewer page of the server it is
  // registered on (a team code can move it), at the address other computers
  // use when that server is this PC's own.
  std::optional<std::string> shown_id;
  std::shared_ptr<const EmbeddedServer> own_server;  // set before the loop runs
  // Made on the runtime's loop before it runs any event, ended once it has
  // stopped (and before the runtime goes).
  std::optional<EventLines> event_lines;
  options.on_event = [&](const host::HostStatusEvent& event) {
    std::vector<std::string> lines;
    if (auto* r = std::get_if<host::status::Registered>(&event); r && shown_id != r->id) {
      shown_id = r->id;
      lines.push_back("ID: " + r->id);
      lines.push_back("Viewer: " + own_server->reachable_base_url(r->server) + "/?id=" + r->id);
    }
    lines.push_back(status_line(event));
    if (std::holds_alternative<host::status::ApprovalRequest>(event) && !front.answers_approvals)
      lines.push_back("Status: no one is here to answer; the request expires unanswered");
    event_lines->say(lines);
    if (front.on_event) front.on_event(event);
  };
  options.on_internet = [](const net::InternetState& state) { say("Internet: " + describe(state)); };
  options.on_discovery = [](const std::optional<std::string>& off_reason) {
    say(off_reason ? "Status: discovery by address is off: " + *off_reason + "; trying again"
                   : std::string("Status: discovery by address is on again"));
  };
  options.approvals_answered = front.answers_approvals;

  DesktopRuntime runtime(std::move(options), std::move(settings_lock).value());
  own_server = runtime.desktop().state.server;
  event_lines.emplace(runtime.executor(), say);
  // Caught on the runtime's loop, which starts with the setup step.
  boost::asio::signal_set signals(runtime.executor());
  for (int sig : platform::stop_signals()) signals.add(sig);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) finish(0);
  });

  say("Password: " + runtime.session_password());
  const host::HostConfig& settings = runtime.settings_at_start();
  runtime.setup(nullptr, finish);
  if (auto state = runtime.desktop().state.server->state(); state.kind == ServerState::Kind::Running)
    say("Status: rendezvous server running at " + state.text);
  else if (state.kind == ServerState::Kind::Failed)
    say("Status: rendezvous server failed: " + state.text);
  if (runtime.exposing() && settings.team_code) say("Team code: " + *settings.team_code);
  if (settings.ask_to_accept && !front.answers_approvals) say(kApprovalNeedsPassword);
  // A host without a screen still runs (viewers are told why no picture comes).
  if (auto screen = screen::check_screen(); !screen) say("Status: " + screen.error());
  logger("ostrane_desktop")->info("no display: running without windows or tray");
  if (front.started) front.started(runtime);

  std::unique_ptr<InstanceListener> listener;
  if (front.instance_dir && front.on_instance_request) {
    auto listening = listen_for_instances(*front.instance_dir, [&](const std::string& line) {
      return front.on_instance_request(runtime.desktop(), line);
    });
    if (listening) listener = std::move(listening).value();
    else logger("ostrane_desktop")->warn("{}", listening.error());
  }

  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop; });
  }
  listener.reset();
  runtime.stop();
  event_lines->flush();
  event_lines.reset();
  if (front.after_stop) front.after_stop();
  say("Status: stopped");
  return exit_code;
}

}  // namespace lw::desktop
