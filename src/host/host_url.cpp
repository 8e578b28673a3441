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

}  // namespace lw::host
