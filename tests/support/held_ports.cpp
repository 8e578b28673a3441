#include "support/held_ports.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace lw::test {

namespace {

namespace fs = std::filesystem;

// The inodes of the sockets among `pid`'s open files.
std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
    inodes.insert(std::stoul(target.substr(8, target.size() - 9)));
  }
  return inodes;
}

}  // namespace

std::vector<std::uint16_t> held_ports(pid_t pid, Transport transport) {
  const std::set<unsigned long> own = socket_inodes(pid);
  std::vector<std::uint16_t> ports;
  const char* tables[] = {transport == Transport::Tcp ? "tcp" : "udp", transport == Transport::Tcp ? "tcp6" : "udp6"};
  for (const char* table : tables) {
    // Its own network namespace's table: the helper may run in another one.
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (!own.contains(inode)) continue;
      if (transport == Transport::Tcp && state != "0A") continue;  // listening
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

bool holds_port(pid_t pid, Transport transport, std::uint16_t port) {
  const auto ports = held_ports(pid, transport);
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

std::uint16_t port_to_offer() {
  // The system's range for port 0 and outgoing connections (32768 61000 by default).
  unsigned first_handed_out = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_handed_out;
  const unsigned low = 10000;
  const unsigned high = std::max(first_handed_out, low + 1000) - 1;
  static std::mt19937 draw{std::random_device{}()};
  for (;;) {
    const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(low, high)(draw));
    if (port != 21118 && port != 21119) return port;  // this program's own
  }
}

}  // namespace lw::test
