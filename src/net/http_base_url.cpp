#include "net/http_base_url.h"

#include "core/utf8.h"

namespace lw::net {

std::string http_base_url(std::string_view server) {
  std::string_view s = lw::utf8::is_valid(server) ? lw::utf8::trim(server) : server;
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.ends_with("/ws/host")) s.remove_suffix(8);
  if (s.starts_with("wss://")) return "https://" + std::string(s.substr(6));
  if (s.starts_with("ws://")) return "http://" + std::string(s.substr(5));
  if (s.starts_with("https://") || s.starts_with("http://")) return std::string(s);
  return "http://" + std::string(s);
}

}  // namespace lw::net
