// The http(s) base of a server address as users type it.
#pragma once

#include <string>
#include <string_view>

namespace lw::net {

// Trims white space, drops trailing "/" and then one trailing "/ws/host", turns
// "wss://" into "https://" and "ws://" into "http://", keeps http(s) addresses
// and puts "http://" before anything else.
std::string http_base_url(std::string_view server);

}  // namespace lw::net
