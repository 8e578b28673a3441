// `lanternwick host`: the host agent without windows. Prints the lines scripts
// read ("ID: …", "Password: …", "Viewer: …"), status changes, and asks approval
// questions on the terminal when there is one.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/log.h"
#include "core/utf8.h"
#include "host/config.h"
#include "host/host_harness.h"
#include "host/host_url.h"
#include "desktop/console.h"
#include "main/approval_prompts.h"
#include "main/commands.h"
#include "main/host_reach.h"
#include "p2p/direct_path_host.h"
#include "p2p/ice_servers.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "server/server.h"

namespace lw::cli {

namespace {

constexpr const char* kUsage =
    "Usage: lanternwick host [--server URL] [--no-direct] [--expose | --no-expose]\n"
    "       lanternwick host --set-password | --clear-password | --approval on|off |\n"
    "                        --two-factor setup|off | --show";
constexpr const char* kEmbeddedListen = "0.0.0.0:21118";
constexpr const char* kEmbeddedServer = "http://127.0.0.1:21118";

// One line on standard output, flushed at once: scripts wait for these.
void say(const std::string& line) { lw::desktop::say_line(line); }

// The address of the viewer page the server serves, from its configured address.
std::string page_base(std::string_view server) {
  std::string_view s = lw::utf8::trim(server);
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.ends_with(host::kHostSocketPath)) s.remove_suffix(host::kHostSocketPath.size());
  if (s.starts_with("wss://")) return "https://" + std::string(s.substr(6));
  if (s.starts_with("ws://")) return "http://" + std::string(s.substr(5));
  if (s.starts_with("https://") || s.starts_with("http://")) return std::string(s);
  return "http://" + std::string(s);
}

std::string describe(const host::HostStatusEvent& event) { return lw::desktop::status_line(event); }

// Lines typed on the terminal, read on a thread of their own (reading blocks,
// so it is left running, detached, when the command ends).
lw::Receiver<std::string> terminal_lines() {
  auto [tx, rx] = lw::channel<std::string>();
  std::thread([tx = std::move(tx)]() mutable {
    std::string line;
    while (std::getline(std::cin, line)) tx.send(line);
  }).detach();
  return std::move(rx);
}

// "on"/"off" (or, for the second factor, "setup"/"off") of a settings option.
std::optional<bool> switch_value(std::string_view v, std::string_view yes) {
  if (v == yes) return true;
  if (v == "off") return false;
  return std::nullopt;
}

}  // namespace

int host_command(std::span<char*> args) {
  std::optional<std::string> server_arg;
  bool no_direct = false;
  std::optional<bool> expose_arg;  // Internet access switched on or off (saved)
  std::optional<HostSettingsAction> settings;
  auto usage_error = [](std::string_view what) {
    std::fprintf(stderr, "lanternwick host: %.*s. %s\n", static_cast<int>(what.size()), what.data(), kUsage);
    return 2;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // "--flag value" or "--flag=value".
    auto value_of = [&](std::string_view flag) -> std::optional<std::string_view> {
      if (a == flag && i + 1 < args.size()) return std::string_view(args[++i]);
      if (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=') return a.substr(flag.size() + 1);
      return std::nullopt;
    };
    using Kind = HostSettingsAction::Kind;
    std::optional<HostSettingsAction> action;
    if (a == "--help" || a == "-h") {
      std::puts(kUsage);
      return 0;
    }
    if (auto v = value_of("--server")) {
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
    } else if (a == "--approval" || a.starts_with("--approval=")) {
      auto v = value_of("--approval");
      auto on = v ? switch_value(*v, "on") : std::nullopt;
      if (!on) return usage_error("--approval takes on or off");
      action = HostSettingsAction{Kind::Approval, *on};
    } else if (a == "--two-factor" || a.starts_with("--two-factor=")) {
      auto v = value_of("--two-factor");
      auto on = v ? switch_value(*v, "setup") : std::nullopt;
      if (!on) return usage_error("--two-factor takes setup or off");
      action = HostSettingsAction{Kind::TwoFactor, *on};
    } else {
      return usage_error("unknown or incomplete option '" + std::string(a) + "'");
    }
    if (action) {
      if (settings) return usage_error("one settings option at a time");
      settings = action;
    }
  }
  if (settings) {
    if (server_arg) return usage_error("--server runs the host; it does not go with a settings option");
    return host_settings_command(*settings);
  }

  // Stop signals are caught before any thread starts, so every thread inherits the mask.
  boost::asio::io_context signals_ctx(1);
  boost::asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  std::atomic<bool> stop{false};
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop = true;
  });
  std::thread signal_thread([&] { signals_ctx.run(); });
  struct JoinSignals {
    boost::asio::io_context& ctx;
    std::thread& t;
    ~JoinSignals() {
      ctx.stop();
      t.join();
    }
  } join_signals{signals_ctx, signal_thread};

  host::HostConfig config = host::load_host_config();
  const std::filesystem::path config_path = host::host_config_path();
  // Held while this host runs, so that the settings options know to wait for
  // its end. A host runs also when the lock cannot be had.
  std::optional<platform::FileLock> running_lock;
  if (platform::create_dirs(config_path.parent_path(), 0700)) {
    if (auto lock = platform::FileLock::try_take(host::host_lock_path()); lock && *lock) running_lock.emplace(std::move(**lock));
  }
  std::string_view configured = lw::utf8::trim(config.server);
  while (configured.ends_with('/')) configured.remove_suffix(1);
  // As the desktop does: with no server set (or this PC's own set), the server
  // runs in-process, and the record says so for the next start.
  const bool run_embedded =
      !server_arg && (configured.empty() || configured == kEmbeddedServer || config.run_server);
  if (run_embedded) {
    config.server = kEmbeddedServer;
    config.run_server = true;
  }
  if (expose_arg && *expose_arg && !run_embedded) {
    std::fprintf(stderr, "lanternwick host: --expose needs the in-process server (no other server configured)\n");
    return 2;
  }
  if (expose_arg) set_internet_access(config, *expose_arg);
  // Saved at once: the device key (and so the id) stays the same from one run to the next.
  if (auto saved = host::save_host_config(config); !saved)
    lw::logger("ostrane_host")->warn("could not save config: {}", saved.error());

  std::unique_ptr<server::RunningServer> embedded;
  if (run_embedded) {
    server::ServerOptions options;
    options.listen = kEmbeddedListen;
    options.data_dir = host::server_data_dir();
    auto started = server::start_server(options);
    if (!started) {
      std::fprintf(stderr, "lanternwick host: cannot run the rendezvous server: %s\n", started.error().c_str());
      return 1;
    }
    embedded = std::move(started).value();
    say(std::string("Status: rendezvous server running on ") + kEmbeddedListen);
  }
  const std::string viewer_base = page_base(server_arg.value_or(config.server));

  // Viewers' offers of a direct connection are answered once the host is registered.
  p2p::store_turn_credentials_url(config.turn_credentials_url);
  std::optional<p2p::DirectPathHost> direct;
  if (config.direct_path && !no_direct) direct.emplace();
  const std::string direct_viewer_address = p2p::viewer_address_for(host::host_socket_url(server_arg.value_or(config.server)));

  host::HostHarnessOptions options;
  options.config = config;
  options.config_path = config_path;
  // Not put into the record: the agent saves the record, and this is no setting.
  options.server_for_run = server_arg;
  host::HostHarness host(std::move(options));
  say("Password: " + host.session_password());
  HostReach reach({host.config(), host.commands(), run_embedded, say});

  std::optional<ApprovalPrompts> prompts;
  std::optional<lw::Receiver<std::string>> lines;
  if (platform::stdin_is_terminal()) {
    prompts.emplace(host.commands(), say);
    lines = terminal_lines();
  } else if (config.ask_to_accept) {
    say("Status: approval is on and no terminal is attached to answer, so viewers need the permanent password "
        "(set it with 'lanternwick host --set-password', or turn approval off with "
        "'lanternwick host --approval off')");
  }

  std::optional<std::string> shown_id;
  while (!stop) {
    while (lines) {
      auto line = lines->try_recv();
      if (!line) break;
      prompts->on_answer(*line);
    }
    lw::RecvStatus recv_status;
    auto event = host.status().recv_for(std::chrono::milliseconds(100), &recv_status);
    if (recv_status == lw::RecvStatus::Closed) break;  // the agent ended by itself
    if (!event) continue;
    if (auto* registered = std::get_if<host::status::Registered>(&*event); registered && shown_id != registered->id) {
      shown_id = registered->id;
      reach.registered(registered->id);
      say("ID: " + registered->id);
      say("Viewer: " + viewer_base + "/?id=" + registered->id);
    }
    if (auto* registered = std::get_if<host::status::Registered>(&*event); registered && direct)
      direct->set_target({registered->id, direct_viewer_address});
    say(describe(*event));
    if (auto* request = std::get_if<host::status::ApprovalRequest>(&*event)) {
      if (prompts) {
        prompts->on_request(*request);
      } else {
        say("Status: no terminal to answer; the request expires unanswered");
      }
    } else if (auto* ended = std::get_if<host::status::SessionEnded>(&*event); ended && prompts) {
      prompts->on_ended(ended->sid);
    } else if (auto* started = std::get_if<host::status::SessionStarted>(&*event); started && prompts) {
      prompts->on_ended(started->sid);
    }
  }

  // A worker wedged on a dead desktop must not keep the process alive: the
  // display's power is given back first, so leaving after a while is safe.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::fputs("lanternwick host: stopping took too long; leaving anyway\n", stderr);
    std::_Exit(1);
  }).detach();
  direct.reset();
  auto stopped = host.stop();  // the display's power is given back here
  if (embedded) embedded->stop();
  if (!stopped) {
    std::fprintf(stderr, "lanternwick host: %s\n", stopped.error().c_str());
    return 1;
  }
  say("Status: stopped");
  return 0;
}

}  // namespace lw::cli
