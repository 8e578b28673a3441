// `lanternwick discover [--json] [ID | ADDRESS]`: lists the rendezvous servers
// on the local network, or resolves one partner (an id or a typed address) to
// the server through which it is reached.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "core/log.h"
#include "main/commands.h"
#include "net/lan_discovery.h"

namespace lw::cli {

namespace {

using namespace std::chrono_literals;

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

  std::vector<net::Answer> answers;
  if (!partner) {
    answers = net::discover_blocking(net::discovery_targets(), net::Query::server(), 1200ms, false);
  } else if (auto target = net::typed_address_target(*partner)) {
    answers = net::discover_blocking({*target}, net::Query::any(), 1500ms, true);
  } else {
    answers = net::discover_blocking(net::discovery_targets(), net::Query::for_id(*partner), 900ms, true);
  }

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
