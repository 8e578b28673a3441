// The websocket address of the configured server's host endpoint.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "host/config.h"

namespace lw::host {

inline constexpr std::string_view kHostSocketPath = "/ws/host";

// "https://a/" -> "wss://a/ws/host", "http://a:1" -> "ws://a:1/ws/host", a bare
// "a:1" -> "ws://a:1/ws/host"; an address already ending in "/ws/host" keeps it.
// Schemes are matched case-sensitively; white space around the address is ignored.
std::string host_socket_url(std::string_view server);
std::string host_socket_url(const HostConfig& config);

// The port of this PC's own rendezvous server unless a run says otherwise.
inline constexpr std::uint16_t kOwnServerPort = 21118;

// This run's port of this PC's own server, asked each time the host connects:
// a server that takes the port the system gives it has one only once it runs.
using OwnServerPort = std::function<std::uint16_t()>;
inline std::uint16_t usual_own_server_port() { return kOwnServerPort; }

// What the settings hold for this PC's own server: "http://127.0.0.1:21118".
std::string own_server_address();

// The server a host connects to in this run. The settings name this PC's own
// server by its usual address; a run whose own server listens on another port
// (a one-run choice, never stored) connects to that port instead.
std::string server_in_this_run(std::string_view configured, std::uint16_t own_port);

}  // namespace lw::host
