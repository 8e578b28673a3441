// `lanternwick server`: the rendezvous server alone, in the foreground.
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/log.h"
#include "main/commands.h"
#include "main/options.h"
#include "host/config.h"
#include "platform/stop_signals.h"
#include "server/data_folder_lock.h"
#include "server/server.h"

namespace lw::cli {

namespace {

// LANTERNWICK_SOCKET_QUEUE_MB: the most one socket's outgoing queue may hold, in
// MiB (both kinds); unset or not a positive number keeps the default.
void read_queue_limit(server::SocketLimits& limits) {
  const char* text = std::getenv("LANTERNWICK_SOCKET_QUEUE_MB");
  if (!text) return;
  char* end = nullptr;
  unsigned long mb = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || mb == 0 || mb > (1ul << 20)) {
    std::fprintf(stderr, "lanternwick server: ignoring LANTERNWICK_SOCKET_QUEUE_MB='%s' (expected a number of MiB)\n", text);
    return;
  }
  limits.viewer_queue_bytes = limits.host_queue_bytes = static_cast<std::size_t>(mb) << 20;
}

constexpr const char* kHelp =
    "Usage: lanternwick server [--listen ADDR:PORT] [--data DIR]\n"
    "Runs the rendezvous server in the foreground until it gets SIGINT, SIGTERM or\n"
    "SIGHUP.\n"
    "\n"
    "Options:\n"
    "  --listen ADDR:PORT  where to accept hosts, viewers and browsers (default\n"
    "                      0.0.0.0:21118; IPv6 as [ADDR]:PORT; port 0 picks a free one)\n"
    "  --data DIR          the folder of hosts.json, audit.log and admin_token\n"
    "                      (default: 'server' beside host.json); one server at a\n"
    "                      time uses a folder\n"
    "  -h, --help          show this text\n";

constexpr OptionSpec kOptions[] = {{"--listen", true}, {"--data", true}, {"--help", false, "-h"}};

int usage_error(std::string_view what) {
  std::fprintf(stderr, "lanternwick server: %.*s. Try 'lanternwick server --help'.\n", static_cast<int>(what.size()),
               what.data());
  return 2;
}

}  // namespace

int server_command(std::span<char*> args) {
  auto read = read_options(args, kOptions);
  if (!read) return usage_error(read.error());
  if (read->has("--help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!read->operands.empty()) return usage_error("unexpected '" + lw::printable(read->operands.front()) + "'");
  server::ServerOptions options;
  options.data_dir = host::server_data_dir();
  read_queue_limit(options.limits);
  if (auto listen = read->value("--listen")) {
    // A malformed address refuses the command line; one that cannot be bound fails later.
    if (auto usable = server::check_listen_address(*listen); !usable) return usage_error(usable.error());
    options.listen = *listen;
  }
  if (auto data = read->value("--data")) options.data_dir = *data;

  // The stop signals are caught before the server's threads start.
  boost::asio::io_context signals_ctx(1);
  boost::asio::signal_set signals(signals_ctx);
  for (int sig : platform::stop_signals()) signals.add(sig);
  int caught = 0;
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (!ec) caught = sig;
  });

  auto server = server::start_server(options);
  if (!server) {
    const char* way_out = server::data_folder_in_use(server.error())
                              ? ": stop that one first, or give this one another with --data DIR"
                              : "";
    std::fprintf(stderr, "lanternwick server: %s%s.\n", server.error().c_str(), way_out);
    return 1;
  }
  signals_ctx.run();
  lw::logger("ostrane_server")->info("stopping on signal {}", caught);
  (*server)->stop();
  return 0;
}

}  // namespace lw::cli
