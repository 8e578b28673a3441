// Where a connection comes from, as stored, audited and counted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace lw::server {

// The address as the server writes it: an IPv4-mapped IPv6 address (what a
// listener on [::] sees of an IPv4 client) as its IPv4 address, an IPv6
// address without its zone, in their usual text forms.
std::string address_text(const boost::asio::ip::address& address);

// One element of x-forwarded-for read as an address: IPv4 or IPv6, with white
// space around it, an IPv6 address in brackets, and a port after either
// (":443", "]:443") allowed and dropped. Anything else (a name, a zone, a
// port out of range, markup, a long text) gives none.
std::optional<std::string> forwarded_address(std::string_view element);

// With `trust_proxy` and a usable x-forwarded-for value (the header's last
// line; visible ASCII or tab only), the address its last element names: the
// one the proxy in front of the server added, as everything before it is the
// client's own word. Otherwise, and when that element is no address,
// `peer_ip` (the TCP peer's address, as address_text writes it). So the
// result is always an address.
std::string client_ip(bool trust_proxy, std::optional<std::string_view> forwarded_for, std::string peer_ip);

// The header in which the tunnel's edge names the address its visitor came
// from, on every request it forwards; a visitor's own copy is replaced there.
inline constexpr std::string_view kTunnelVisitorHeader = "cf-connecting-ip";

// The tunnel client that this program starts connects from here, as it is
// told to reach the server at http://127.0.0.1:PORT.
inline constexpr std::string_view kTunnelSource = "127.0.0.1";

// What a request says about where it comes from.
struct RequestOrigin {
  std::string peer_ip;  // as address_text writes it
  bool tunnel_runs = false;  // the server's own tunnel client runs now
  bool trust_proxy = false;
  std::optional<std::string_view> forwarded_for;  // x-forwarded-for's last line
  // Each line of the tunnel's header, in order.
  std::vector<std::string_view> tunnel_visitor;
};

// The client's address: while the server's own tunnel runs, for a request
// from the tunnel's source that carries the tunnel's header, the address that
// header names; otherwise client_ip(). None when such a header is not exactly
// one line holding one address: the request is refused, as counting it by
// the tunnel's own address would let it spend the limits of this PC's own
// host and of every visitor at once.
std::optional<std::string> request_client_ip(const RequestOrigin& origin);

}  // namespace lw::server
