#include "server/client_ip.h"

namespace lw::server {

std::string client_ip(bool trust_proxy, std::optional<std::string_view> forwarded_for, std::string peer_ip) {
  if (!trust_proxy || !forwarded_for) return peer_ip;
  std::string_view v = *forwarded_for;
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return peer_ip;
  }
  if (auto comma = v.rfind(','); comma != std::string_view::npos) v.remove_prefix(comma + 1);
  auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && is_ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_ws(v.back())) v.remove_suffix(1);
  if (v.empty()) return peer_ip;
  return std::string(v);
}

}  // namespace lw::server
