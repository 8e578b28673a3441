// What a per-address limit counts a client by. An IPv6 client is given a
// whole /64 (a home or an office network has one, and picks any address in
// it at will), so it is counted by that /64; an IPv4 client, also one that
// comes as an IPv4-mapped IPv6 address, by its address.
#pragma once

#include <string>
#include <string_view>

namespace lw::server {

// "192.0.2.1" for an IPv4 address (or ::ffff:192.0.2.1), "2001:db8:1:2::/64"
// for any IPv6 address in that /64. A text that is no address is its own key.
std::string address_key(std::string_view address);

}  // namespace lw::server
