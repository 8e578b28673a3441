#include "host/host_url.h"

#include "core/utf8.h"

namespace lw::host {

std::string host_socket_url(std::string_view server) {
  std::string_view s = lw::utf8::trim(server);
  while (s.ends_with('/')) s.remove_suffix(1);
  std::string url;
  if (s.starts_with("https://")) {
    url = "wss://" + std::string(s.substr(8));
  } else if (s.starts_with("http://")) {
    url = "ws://" + std::string(s.substr(7));
  } else if (s.starts_with("ws://") || s.starts_with("wss://")) {
    url = std::string(s);
  } else {
    url = "ws://" + std::string(s);
  }
  if (!url.ends_with(kHostSocketPath)) url += kHostSocketPath;
  return url;
}

std::string host_socket_url(const HostConfig& config) { return host_socket_url(config.server); }

std::string own_server_address() { return "http://127.0.0.1:" + std::to_string(kOwnServerPort); }

std::string server_in_this_run(std::string_view configured, std::uint16_t own_port) {
  std::string_view s = lw::utf8::is_valid(configured) ? lw::utf8::trim(configured) : configured;
  while (s.ends_with('/')) s.remove_suffix(1);
  if (own_port != kOwnServerPort && s == own_server_address()) return "http://127.0.0.1:" + std::to_string(own_port);
  return std::string(configured);
}

}  // namespace lw::host
