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
#include "main/commands.h"
#include "main/host_reach.h"
#include "p2p/direct_path_host.h"
#include "p2p/ice_servers.h"
#include "platform/terminal.h"
#include "server/server.h"

namespace lw::cli {

namespace {

constexpr const char* kUsage = "Usage: lanternwick host [--server URL] [--no-direct] [--expose | --no-expose]";
constexpr const char* kEmbeddedListen = "0.0.0.0:21118";
constexpr const char* kEmbeddedServer = "http://127.0.0.1:21118";

std::mutex print_mu;

// One line on standard output, flushed at once: scripts wait for these.
void say(const std::string& line) {
  std::lock_guard lock(print_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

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

std::string describe(const host::HostStatusEvent& event) {
  namespace st = host::status;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, st::Connecting>) {
          return "Status: connecting to " + e.url;
        } else if constexpr (std::is_same_v<T, st::Registered>) {
          return "Status: ready";
        } else if constexpr (std::is_same_v<T, st::Disconnected>) {
          return "Status: disconnected: " + e.reason;
        } else if constexpr (std::is_same_v<T, st::Incoming>) {
          return "Status: viewer " + e.ip + " is signing in (session " + std::to_string(e.sid) + ")";
        } else if constexpr (std::is_same_v<T, st::SessionStarted>) {
          return "Status: session " + std::to_string(e.sid) + " started for " + e.ip;
        } else if constexpr (std::is_same_v<T, st::SessionEnded>) {
          return "Status: session " + std::to_string(e.sid) + " ended";
        } else if constexpr (std::is_same_v<T, st::AuthFailed>) {
          return "Status: sign-in failed for " + e.ip + " (session " + std::to_string(e.sid) + ")";
        } else if constexpr (std::is_same_v<T, st::ApprovalRequest>) {
          return "Status: " + e.ip + " asks to connect (session " + std::to_string(e.sid) + ")";
        } else {
          static_assert(std::is_same_v<T, st::Error>);
          return "Error: " + e.message;
        }
      },
      event);
}

// Asks each approval question on the terminal, one at a time. Blocks on
// standard input, so it is left running (detached) when the command ends.
void ask_approvals(lw::Receiver<host::status::ApprovalRequest> requests, host::CommandSender commands) {
  while (auto request = requests.recv()) {
    say("Accept the viewer at " + request->ip + " (session " + std::to_string(request->sid) + ")? [y/N]");
    std::string answer;
    if (!std::getline(std::cin, answer)) return;  // no more input: later requests expire
    answer = std::string(lw::utf8::trim(answer));
    bool accept = answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
    commands.send(host::command::Respond{request->sid, accept});
  }
}

}  // namespace

int host_command(std::span<char*> args) {
  std::optional<std::string> server_arg;
  bool no_direct = false;
  std::optional<bool> expose_arg;  // Internet access switched on or off (saved)
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      std::puts(kUsage);
      return 0;
    }
    if (a == "--server" && i + 1 < args.size()) {
      server_arg = args[++i];
    } else if (a.starts_with("--server=")) {
      server_arg = std::string(a.substr(9));
    } else if (a == "--no-direct") {
      no_direct = true;
    } else if (a == "--expose" || a == "--no-expose") {
      expose_arg = a == "--expose";
    } else {
      std::fprintf(stderr, "lanternwick host: unknown or incomplete option '%.*s'. %s\n", static_cast<int>(a.size()),
                   a.data(), kUsage);
      return 2;
    }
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
  if (server_arg) config.server = *server_arg;  // for this run

  std::unique_ptr<server::RunningServer> embedded;
  if (run_embedded) {
    server::ServerOptions options;
    options.listen = kEmbeddedListen;
    options.data_dir = config_path.parent_path() / "server";
    auto started = server::start_server(options);
    if (!started) {
      std::fprintf(stderr, "lanternwick host: cannot run the rendezvous server: %s\n", started.error().c_str());
      return 1;
    }
    embedded = std::move(started).value();
    say(std::string("Status: rendezvous server running on ") + kEmbeddedListen);
  }
  const std::string viewer_base = page_base(config.server);

  // Viewers' offers of a direct connection are answered once the host is registered.
  p2p::store_turn_credentials_url(config.turn_credentials_url);
  std::optional<p2p::DirectPathHost> direct;
  if (config.direct_path && !no_direct) direct.emplace();
  const std::string direct_viewer_address = p2p::viewer_address_for(host::host_socket_url(config));

  host::HostHarnessOptions options;
  options.config = config;
  options.config_path = config_path;
  host::HostHarness host(std::move(options));
  say("Password: " + host.session_password());
  HostReach reach({host.config(), host.commands(), run_embedded, say});

  std::optional<lw::Sender<host::status::ApprovalRequest>> prompts;
  if (platform::stdin_is_terminal()) {
    auto [tx, rx] = lw::channel<host::status::ApprovalRequest>();
    prompts = std::move(tx);
    std::thread(ask_approvals, std::move(rx), host.commands()).detach();
  }

  std::optional<std::string> shown_id;
  while (!stop) {
    lw::RecvStatus recv_status;
    auto event = host.status().recv_for(std::chrono::milliseconds(200), &recv_status);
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
        prompts->send(*request);
      } else {
        say("Status: no terminal to answer; the request expires unanswered");
      }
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
