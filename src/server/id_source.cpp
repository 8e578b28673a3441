/*
 * Turns an address text into the network it counts against: an IPv4 /24 (v4-mapped IPv6 included)
 * or an IPv6 /48; text that does not parse is returned unchanged.
 */
#include "server/id_source.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace lw::server {

std::string id_source(std::string_view address) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
    auto bytes = a.to_v6().to_bytes();
    // Keeps the first 48 bits, so 2001:db8:1:2::5 gives 2001:db8:1::.
    for (std::size_t i = 6; i < bytes.size(); ++i) bytes[i] = 0;
    return ip::address_v6(bytes).to_string() + "/48";
  }
  auto bytes = (a.is_v4() ? a.to_v4() : ip::make_address_v4(ip::v4_mapped, a.to_v6())).to_bytes();
  bytes[3] = 0;
  return ip::address_v4(bytes).to_string() + "/24";
}

}  // namespace lw::server
