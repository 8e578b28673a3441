// `lanternwick discover [--json] [ID | ADDRESS]`: lists the rendezvous servers
// on the local network, or resolves one partner (an id or a typed address) to
// the server through which it is reached.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "main/commands.h"
#include "net/lan_discovery.h"

namespace lw::cli {

namespace {

constexpr const char* kUsage = "Usage: lanternwick discover [--json] [ID | ADDRESS]";

}  // namespace

int discover_command(std::span<char*> args) {
  bool json = false;
  std::optional<std::string> partner;
  for (std::string_view a : args) {
    if (a == "--help" || a == "-h") {
      std::puts(kUsage);
      return 0;
    }
    if (a == "--json") {
      json = true;
    } else if (!partner && !a.starts_with("-")) {
      partner = std::string(a);
    } else {
      std::fprintf(stderr, "lanternwick discover: unexpected '%s'. %s\n", lw::printable(a).c_str(), kUsage);
      return 2;
    }
  }

  // The same searches as the desktop's, on a private event loop.
  std::vector<net::Answer> answers;
  boost::asio::io_context io(1);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        if (!partner) {
          answers = co_await net::discover_servers();
        } else if (auto found = co_await net::find_partner(*partner)) {
          answers.push_back(std::move(*found));
        }
      },
      boost::asio::detached);
  io.run();

  if (json) {
    std::printf("%s\n", net::answers_json(answers).c_str());
  } else {
    for (const auto& a : answers) {
      std::printf("%s\tid %s\t%s%s\n", a.server.c_str(), a.id ? a.id->c_str() : "-", lw::printable(a.name).c_str(),
                  a.is_server ? "\t(runs a server)" : "");
    }
  }
  if (answers.empty()) {
    if (partner) {
      std::fprintf(stderr, "Nothing on the local network answered for %s.\n", lw::printable(*partner).c_str());
    } else {
      std::fprintf(stderr, "No Lanternwick server answered on the local network.\n");
    }
    return 1;
  }
  return 0;
}

}  // namespace lw::cli
