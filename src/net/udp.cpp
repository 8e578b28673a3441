#include "net/udp.h"

#include <boost/asio/io_context.hpp>

namespace lw::net {

namespace asio = boost::asio;
using asio::ip::udp;

Result<udp::socket> bind_any_udp(const asio::any_io_executor& executor) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return fail(ec.message());
  return socket;
}

std::optional<asio::ip::address_v4> probe_local_ipv4(const asio::ip::address& to) {
  if (!to.is_v4()) return std::nullopt;
  asio::io_context io;
  auto socket = bind_any_udp(io);
  if (!socket) return std::nullopt;
  boost::system::error_code ec;
  socket->connect(udp::endpoint(to, 9), ec);
  if (ec) return std::nullopt;
  const udp::endpoint local = socket->local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  return local.address().to_v4();
}

}  // namespace lw::net
