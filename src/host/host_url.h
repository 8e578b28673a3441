// The websocket address of the configured server's host endpoint.
#pragma once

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

}  // namespace lw::host
