// `lanternwick server`: the rendezvous server alone, in the foreground.
#include <csignal>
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
#include "host/config.h"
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

void usage_error(std::string_view what) {
  std::fprintf(stderr, "lanternwick server: %.*s. Usage: lanternwick server [--listen ADDR:PORT] [--data DIR]\n",
               static_cast<int>(what.size()), what.data());
}

}  // namespace

int server_command(std::span<char*> args) {
  server::ServerOptions options;
  options.data_dir = host::server_data_dir();
  read_queue_limit(options.limits);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    auto value = [&](std::string_view flag, std::string& out) {
      if (a == flag) {
        if (i + 1 >= args.size()) return false;
        out = args[++i];
        return true;
      }
      std::string prefix = std::string(flag) + "=";
      if (a.starts_with(prefix)) {
        out = std::string(a.substr(prefix.size()));
        return true;
      }
      return false;
    };
    std::string v;
    if (value("--listen", v)) {
      options.listen = v;
    } else if (value("--data", v)) {
      if (v.empty()) {
        usage_error("--data needs a folder");
        return 2;
      }
      options.data_dir = v;
    } else if (a == "--help" || a == "-h") {
      std::puts("Usage: lanternwick server [--listen ADDR:PORT] [--data DIR]");
      return 0;
    } else {
      usage_error("unknown or incomplete option '" + std::string(a) + "'");
      return 2;
    }
  }

  // The stop signals are caught before the server's threads start.
  boost::asio::io_context signals_ctx(1);
  boost::asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  int caught = 0;
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (!ec) caught = sig;
  });

  auto server = server::start_server(options);
  if (!server) {
    std::fprintf(stderr, "lanternwick server: %s.\n", server.error().c_str());
    return 1;
  }
  signals_ctx.run();
  lw::logger("ostrane_server")->info("stopping on signal {}", caught);
  (*server)->stop();
  return 0;
}

}  // namespace lw::cli
