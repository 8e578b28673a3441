#include "server/address_key.h"

#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "server/client_ip.h"

namespace lw::server {

namespace {

// The IPv6 network of `bits` (a multiple of 8) that holds `a`.
std::string v6_network(const boost::asio::ip::address_v6& a, std::size_t bits) {
  auto bytes = a.to_bytes();
  for (std::size_t i = bits / 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(bits);
}

// An IPv6 address that is not an IPv4 one in disguise.
std::optional<boost::asio::ip::address_v6> plain_v6(std::string_view address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(address), ec);
  if (ec || a.is_v4() || a.to_v6().is_v4_mapped()) return std::nullopt;
  return a.to_v6();
}

}  // namespace

std::string address_key(std::string_view address) {
  if (auto v6 = plain_v6(address)) return v6_network(*v6, 64);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  return address_text(a);
}

std::vector<std::string> wider_keys(std::string_view address) {
  auto v6 = plain_v6(address);
  if (!v6) return {};
  return {v6_network(*v6, 56), v6_network(*v6, 48)};
}

std::string id_source(std::string_view address) {
  if (auto v6 = plain_v6(address)) return v6_network(*v6, 48);
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  const auto a = ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  auto bytes = (a.is_v4() ? a.to_v4() : ip::make_address_v4(ip::v4_mapped, a.to_v6())).to_bytes();
  bytes[3] = 0;
  return ip::address_v4(bytes).to_string() + "/24";
}

}  // namespace lw::server
