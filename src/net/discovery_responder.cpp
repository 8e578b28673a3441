// The answering side of LAN discovery: one task, one datagram at a time.
#include <algorithm>
#include <array>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/run_host.h"
#include "net/lan_discovery.h"
#include "net/udp.h"

namespace lw::net {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The port, bound; or the bind's error with the socket closed again.
boost::system::error_code bind_port(udp::socket& socket, std::uint16_t port) {
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  return ec;
}

// Answers queries on a bound socket until it is closed or the task ends.
asio::awaitable<void> answer_queries(udp::socket& socket, const SharedLanAnnouncement& announcement) {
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

}  // namespace

std::string discovery_off_reason(const boost::system::error_code& error, std::uint16_t port) {
  const std::string named = "UDP port " + std::to_string(port);
  if (error == asio::error::address_in_use) return "another program holds " + named;
  if (error == asio::error::access_denied) return "this PC does not allow the program to use " + named;
  return named + " cannot be used: " + error.message();
}

std::chrono::steady_clock::duration discovery_retry_wait(const ResponderOptions& options, int failures,
                                                         double share) {
  auto step = options.first_retry;
  for (int i = 1; i < failures && step < options.longest_retry; ++i) step *= 2;
  step = std::min(step, options.longest_retry);
  // Never at once (a program that holds the port is seldom gone in a moment),
  // and spread so that PCs started together do not try together.
  return step / 2 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(step / 2 * share);
}

asio::awaitable<void> run_discovery_responder(SharedLanAnnouncement announcement, ResponderOptions options) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  std::optional<std::string> said_off;
  for (int failures = 1;; ++failures) {
    const auto ec = bind_port(socket, options.port);
    if (!ec) break;
    // Said once for each reason, not at every try.
    if (std::string reason = discovery_off_reason(ec, options.port); said_off != reason) {
      std::fprintf(stderr, "LAN discovery disabled (UDP %u): %s; trying again\n", static_cast<unsigned>(options.port),
                   ec.message().c_str());
      said_off = std::move(reason);
      if (options.on_change) options.on_change(said_off);
    }
    asio::steady_timer timer(executor);
    const double share = options.draw_share ? options.draw_share() : host::random_share();
    timer.expires_after(discovery_retry_wait(options, failures, share));
    auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) co_return;
  }
  if (said_off) {
    std::fprintf(stderr, "LAN discovery on again (UDP %u)\n", static_cast<unsigned>(options.port));
    if (options.on_change) options.on_change(std::nullopt);
  }
  co_await answer_queries(socket, announcement);
}

}  // namespace lw::net
