// What a per-address limit counts a client by. An IPv6 client is given a
// whole /64 (a home or an office network has one, and picks any address in
// it at will), so it is counted by that /64; an IPv4 client, also one that
// comes as an IPv4-mapped IPv6 address, by its address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lw::server {

// "192.0.2.1" for an IPv4 address (or ::ffff:192.0.2.1), "2001:db8:1:2::/64"
// for any IPv6 address in that /64. A text that is no address is its own key.
std::string address_key(std::string_view address);

// The wider networks of an IPv6 client, by which some limits count it too:
// its /56 (what a provider gives a home) and its /48 (what it gives a site,
// and what tunnel brokers give away), as "2001:db8:1:200::/56" and
// "2001:db8:1::/48". None for an IPv4 client or a text that is no address.
std::vector<std::string> wider_keys(std::string_view address);

// The network a client counts by where a limit divides among sites (the new
// ids of a minute, the ids on probation, the awaited verdicts): as wide as
// one subscriber or one site can spread its addresses over. "192.0.2.0/24"
// for an IPv4 client (also one written as ::ffff:192.0.2.1), "2001:db8:1::/48"
// for an IPv6 one. A text that is no address is its own source.
std::string id_source(std::string_view address);

}  // namespace lw::server
