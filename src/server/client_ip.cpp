#include "server/client_ip.h"

#include <boost/system/error_code.hpp>

namespace lw::server {

namespace {

// The longest element worth parsing: an IPv6 address with an embedded IPv4
// one in brackets, and a port.
constexpr std::size_t kMaxElement = 64;

bool all_digits(std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; }

bool valid_port(std::string_view s) {
  if (s.empty() || s.size() > 5 || !all_digits(s)) return false;
  return std::stoul(std::string(s)) <= 65535;
}

std::optional<boost::asio::ip::address> parse(std::string_view text, bool v6_only) {
  // A zone (fe80::1%eth0) names an interface of the proxy, never a client.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  if (v6_only) {
    auto a = boost::asio::ip::make_address_v6(std::string(text), ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::address(a);
  }
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

std::string address_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  // A zone names an interface of this machine, not the client.
  v6.scope_id(0);
  return v6.to_string();
}

std::optional<std::string> forwarded_address(std::string_view v) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!v.empty() && is_ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_ws(v.back())) v.remove_suffix(1);
  if (v.empty() || v.size() > kMaxElement) return std::nullopt;

  std::optional<boost::asio::ip::address> a;
  if (v.front() == '[') {
    // [v6] or [v6]:port
    auto close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return std::nullopt;
    a = parse(v.substr(1, close - 1), true);
  } else if (auto colon = v.find(':'); colon != std::string_view::npos && v.find(':', colon + 1) == std::string_view::npos) {
    // One colon: an IPv4 address and its port.
    if (!valid_port(v.substr(colon + 1))) return std::nullopt;
    a = parse(v.substr(0, colon), false);
    if (a && !a->is_v4()) return std::nullopt;
  } else {
    // No colon (IPv4) or several (IPv6), without a port.
    a = parse(v, false);
  }
  if (!a) return std::nullopt;
  return address_text(*a);
}

std::string client_ip(bool trust_proxy, std::optional<std::string_view> forwarded_for, std::string peer_ip) {
  if (!trust_proxy || !forwarded_for) return peer_ip;
  std::string_view v = *forwarded_for;
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return peer_ip;
  }
  if (auto comma = v.rfind(','); comma != std::string_view::npos) v.remove_prefix(comma + 1);
  return forwarded_address(v).value_or(std::move(peer_ip));
}

std::optional<std::string> request_client_ip(const RequestOrigin& origin) {
  if (origin.tunnel_runs && origin.peer_ip == kTunnelSource && !origin.tunnel_visitor.empty()) {
    if (origin.tunnel_visitor.size() != 1) return std::nullopt;
    const std::string_view v = origin.tunnel_visitor.front();
    // One address, never a list: the edge writes it alone.
    if (v.find(',') != std::string_view::npos) return std::nullopt;
    for (unsigned char c : v) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    return forwarded_address(v);
  }
  return client_ip(origin.trust_proxy, origin.forwarded_for, origin.peer_ip);
}

}  // namespace lw::server
