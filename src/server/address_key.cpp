#include "server/address_key.h"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "server/client_ip.h"

namespace lw::server {

std::string address_key(std::string_view address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (a.is_v4() || a.to_v6().is_v4_mapped()) return address_text(a);
  auto bytes = a.to_v6().to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace lw::server
