// The ports a helper program holds, read back from the kernel, for helpers
// that take a port by number and do not say whether they got it (coturn keeps
// trying one another program holds; nginx may answer late or not at all).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace lw::test {

enum class Transport { Tcp, Udp };

// The ports of `pid`'s own sockets, IPv4 and IPv6: for TCP the listening ones,
// for UDP every bound one. Empty when the process is gone.
std::vector<std::uint16_t> held_ports(pid_t pid, Transport transport);

bool holds_port(pid_t pid, Transport transport, std::uint16_t port);

// A port to offer a helper that can be given neither port 0 nor a bound
// socket: a random one below the range the system hands out for port 0 and
// outgoing connections, where only programs that ask for a port by number
// land. The caller checks with holds_port() that the helper got it, and starts
// it again on another one when it did not.
std::uint16_t port_to_offer();

}  // namespace lw::test
