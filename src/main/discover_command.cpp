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
#include "main/options.h"
#include "net/lan_discovery.h"
#include "server/registry.h"

namespace lw::cli {

namespace {

constexpr const char* kHelp =
    "Usage: lanternwick discover [--json] [ID | ADDRESS]\n"
    "Lists the Lanternwick servers that answer on the local network; with a\n"
    "partner, finds the server through which that partner is reached.\n"
    "\n"
    "Arguments:\n"
    "  ID         a partner's id (6 to 12 digits; spaces are ignored)\n"
    "  ADDRESS    a partner's IP address, optionally with a port\n"
    "\n"
    "Options:\n"
    "  --json     print the answers as one JSON array\n"
    "  -h, --help show this text\n";

constexpr OptionSpec kOptions[] = {{"--json", false}, {"--help", false, "-h"}};

int usage_error(std::string_view what) {
  std::fprintf(stderr, "lanternwick discover: %.*s. Try 'lanternwick discover --help'.\n",
               static_cast<int>(what.size()), what.data());
  return 2;
}

// A typed partner as find_partner takes it: an address as typed, an id
// without the spaces it is often written with; none when it is neither.
std::optional<std::string> partner_of(std::string_view typed) {
  if (net::typed_address_target(typed)) return std::string(typed);
  std::string id;
  for (char c : typed)
    if (c != ' ') id += c;
  if (server::valid_host_id(id)) return id;
  return std::nullopt;
}

}  // namespace

int discover_command(std::span<char*> args) {
  auto read = read_options(args, kOptions);
  if (!read) return usage_error(read.error());
  if (read->has("--help")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const bool json = read->has("--json");
  if (read->operands.size() > 1) return usage_error("one partner at a time");
  std::optional<std::string> partner;
  if (!read->operands.empty()) {
    partner = partner_of(read->operands.front());
    if (!partner)
      return usage_error("'" + lw::printable(read->operands.front()) +
                         "' is neither a partner id (6 to 12 digits) nor an IP address");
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
