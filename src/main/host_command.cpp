// `lanternwick host`: the host services without windows, as `lanternwick
// --headless` runs them, plus what a command line adds: a server for one run,
// Internet access switched at start, no direct path, approval questions on a
// terminal, and the settings options.
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>

#include "desktop/console.h"
#include "desktop/headless.h"
#include "host/admission.h"
#include "host/config.h"
#include "host/host_url.h"
#include "main/approval_prompts.h"
#include "main/commands.h"
#include "main/terminal_lines.h"
#include "platform/stop_signals.h"
#include "platform/terminal.h"

namespace lw::cli {

namespace {

constexpr const char* kUsage =
    "Usage: lanternwick host [--server URL] [--no-direct] [--expose | --no-expose]\n"
    "       lanternwick host --set-password | --clear-password | --approval on|off |\n"
    "                        --two-factor setup|off | --show\n"
    "\n"
    "Runs the host without windows. With no server configured it runs the\n"
    "rendezvous server in-process (port 21118, or LANTERNWICK_SERVER_PORT for\n"
    "this run).\n"
    "\n"
    "  --server URL         connect to this server for this run only (not saved)\n"
    "  --no-direct          do not answer viewers' direct-connection offers\n"
    "  --expose             turn Internet access on (saved): the in-process server\n"
    "                       is reached through a tunnel under a team code\n"
    "  --no-expose          turn Internet access off (saved)\n"
    "  --set-password       set the permanent password (asked twice, not echoed)\n"
    "  --clear-password     remove the permanent password\n"
    "  --approval on|off    ask before each session (on) or admit every viewer\n"
    "                       with the right password (off)\n"
    "  --two-factor setup|off  set up or remove the authenticator code\n"
    "  --show               show the settings (no secrets)\n"
    "  -h, --help           show this text";

// Said at the start of a host whose standard input is another session's terminal.
std::string cannot_ask_here() {
  return "Status: this terminal is not the host's own (it belongs to another session), so the host cannot ask "
         "approval questions here; each request is declined after " +
         std::to_string(host::kApprovalTimeout.count()) + " s";
}

// "on"/"off" (or, for the second factor, "setup"/"off") of a settings option.
std::optional<bool> switch_value(std::string_view v, std::string_view yes) {
  if (v == yes) return true;
  if (v == "off") return false;
  return std::nullopt;
}

// A server address the host can connect to: http(s):// or ws(s):// with a host
// name, or a bare "name:port".
bool usable_server(std::string_view s) {
  for (std::string_view scheme : {"https://", "http://", "wss://", "ws://"}) {
    if (s.starts_with(scheme)) {
      s.remove_prefix(scheme.size());
      return !s.empty() && s.front() != '/' && s.front() != ':';
    }
  }
  if (s.find("://") != std::string_view::npos) return false;
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
  for (char c : s.substr(colon + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

int host_command(std::span<char*> args) {
  std::optional<std::string> server_arg;
  bool no_direct = false;
  std::optional<bool> expose_arg;  // Internet access switched on or off (saved)
  std::optional<HostSettingsAction> settings;
  auto usage_error = [](const std::string& what) {
    std::fprintf(stderr, "lanternwick host: %s. Try 'lanternwick host --help'.\n", what.c_str());
    return 2;
  };
  std::set<std::string> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      std::puts(kUsage);
      return 0;
    }
    const std::string name(a.substr(0, a.find('=')));
    if (!seen.insert(name == "--no-expose" ? "--expose" : name).second)
      return usage_error("'" + name + "' is given more than once");
    // "--flag value" or "--flag=value".
    auto value_of = [&](std::string_view flag) -> std::optional<std::string_view> {
      if (a == flag && i + 1 < args.size()) return std::string_view(args[++i]);
      if (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=') return a.substr(flag.size() + 1);
      return std::nullopt;
    };
    using Kind = HostSettingsAction::Kind;
    std::optional<HostSettingsAction> action;
    if (name == "--server") {
      auto v = value_of("--server");
      if (!v) return usage_error("--server needs an address");
      if (!usable_server(*v)) return usage_error("'" + std::string(*v) + "' is not a server address (try http://HOST:PORT)");
      server_arg = std::string(*v);
    } else if (a == "--no-direct") {
      no_direct = true;
    } else if (a == "--expose" || a == "--no-expose") {
      expose_arg = a == "--expose";
    } else if (a == "--set-password") {
      action = HostSettingsAction{Kind::SetPassword};
    } else if (a == "--clear-password") {
      action = HostSettingsAction{Kind::ClearPassword};
    } else if (a == "--show") {
      action = HostSettingsAction{Kind::Show};
    } else if (name == "--approval") {
      auto v = value_of("--approval");
      auto on = v ? switch_value(*v, "on") : std::nullopt;
      if (!on) return usage_error("--approval takes on or off");
      action = HostSettingsAction{Kind::Approval, *on};
    } else if (name == "--two-factor") {
      auto v = value_of("--two-factor");
      auto on = v ? switch_value(*v, "setup") : std::nullopt;
      if (!on) return usage_error("--two-factor takes setup or off");
      action = HostSettingsAction{Kind::TwoFactor, *on};
    } else {
      return usage_error("unknown option '" + std::string(a) + "'");
    }
    if (action) {
      if (settings) return usage_error("one settings option at a time");
      settings = action;
    }
  }
  if (settings) {
    if (server_arg || expose_arg || no_direct) return usage_error("a settings option goes alone");
    return host_settings_command(*settings);
  }
  // Before its first line (a warning on the settings or the port among them):
  // run as a background job, the host goes on serving, and a line it writes
  // under `stty tostop` must not stop it.
  platform::keep_serving_in_background();
  if (expose_arg && *expose_arg && server_arg)
    return usage_error("--expose needs the in-process server, and --server names another");
  if (expose_arg && *expose_arg) {
    const host::HostConfig config = host::load_host_config();
    std::string_view configured = config.server;
    while (configured.ends_with('/')) configured.remove_suffix(1);
    if (!configured.empty() && configured != host::own_server_address() && !config.run_server) {
      std::fprintf(stderr, "lanternwick host: --expose needs the in-process server (no other server configured)\n");
      return 2;
    }
  }

  desktop::RuntimeOptions options;
  options.server_port = desktop::server_port_setting();
  options.server_for_run = server_arg;
  options.internet = expose_arg;
  options.direct_path = !no_direct;

  // Approval questions are asked on the host's own terminal, and answered there.
  desktop::HeadlessFrontEnd front;
  std::optional<ApprovalPrompts> prompts;
  std::optional<TerminalLines> lines;
  const platform::StandardInput input = platform::standard_input();
  if (input == platform::StandardInput::OtherTerminal) {
    // What is typed there is the shell's. A request waits its time unanswered.
    front.answers_approvals = true;
    front.started = [](desktop::DesktopRuntime& runtime) {
      if (runtime.settings_at_start().ask_to_accept) desktop::say_line(cannot_ask_here());
    };
  } else if (input == platform::StandardInput::OwnTerminal) {
    front.answers_approvals = true;
    // Made, used and ended on the runtime's loop.
    front.started = [&](desktop::DesktopRuntime& runtime) {
      boost::asio::post(runtime.executor(),
                        [&, commands = runtime.desktop().state.commands, ex = runtime.executor()] {
                          prompts.emplace(commands, desktop::say_line);
                          lines.emplace(ex, [&](std::string_view line) { prompts->on_answer(line); });
                        });
    };
    front.on_event = [&](const host::HostStatusEvent& event) {
      if (!prompts) return;
      if (auto* request = std::get_if<host::status::ApprovalRequest>(&event)) prompts->on_request(*request);
      else if (auto* ended = std::get_if<host::status::SessionEnded>(&event)) prompts->on_ended(ended->sid);
      else if (auto* started = std::get_if<host::status::SessionStarted>(&event)) prompts->on_ended(started->sid);
    };
    front.after_stop = [&] { lines.reset(); };
  }
  return desktop::run_headless(std::move(options), std::move(front));
}

}  // namespace lw::cli
