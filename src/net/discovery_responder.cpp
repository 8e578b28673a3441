// The answering side of LAN discovery: one task, one datagram at a time.
#include <array>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/lan_discovery.h"
#include "net/udp.h"

namespace lw::net {

namespace asio = boost::asio;
using asio::ip::udp;

asio::awaitable<void> run_discovery_responder(SharedLanAnnouncement announcement, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) {
    std::fprintf(stderr, "LAN discovery disabled (UDP %u): %s\n", static_cast<unsigned>(port), ec.message().c_str());
    co_return;
  }
  // One byte more than a query may hold, so an oversized one shows itself.
  std::array<char, kQueryDatagramMax + 1> buffer{};
  while (true) {
    udp::endpoint from;
    auto [receive_error, size] =
        co_await socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (receive_error == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (receive_error || size > kQueryDatagramMax) continue;
    auto query = parse_query(std::string_view(buffer.data(), size));
    if (!query) continue;
    LanAnnouncement announced;
    {
      std::lock_guard lock(announcement->mu);
      announced = announcement->value;
    }
    auto answer = answer_query(*query, announced, probe_local_ipv4(from.address()));
    if (!answer) continue;
    const std::string reply = serialize_answer(*answer);
    co_await socket.async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace lw::net
