// What a new id counts against while it has proved nothing: the network it
// first registered from, as wide as one subscriber or one site can spread its
// addresses over.
#pragma once

#include <string>
#include <string_view>

namespace lw::server {

// "192.0.2.0/24" for an IPv4 client (also one written as ::ffff:192.0.2.1),
// "2001:db8:1::/48" for an IPv6 one. A text that is no address is its own source.
std::string id_source(std::string_view address);

}  // namespace lw::server
