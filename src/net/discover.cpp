// The querying side of LAN discovery.
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utf8.h"
#include "net/lan_discovery.h"
#include "net/udp.h"

namespace lw::net {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

std::vector<udp::endpoint> discovery_targets(std::uint16_t port) {
  std::vector<udp::endpoint> targets{udp::endpoint(asio::ip::address_v4::broadcast(), port)};
  // Only the route is looked up: nothing is sent to this address.
  if (auto local = probe_local_ipv4(asio::ip::make_address_v4("8.8.8.8"))) {
    auto bytes = local->to_bytes();
    bytes[3] = 255;
    targets.emplace_back(asio::ip::address_v4(bytes), port);
  }
  return targets;
}

asio::awaitable<std::vector<Answer>> discover(std::vector<udp::endpoint> targets, Query query,
                                              std::chrono::nanoseconds timeout, bool first_only) {
  std::vector<Answer> answers;
  auto executor = co_await asio::this_coro::executor;
  auto socket = bind_any_udp(executor);
  if (!socket) co_return answers;
  boost::system::error_code ec;
  socket->set_option(asio::socket_base::broadcast(true), ec);  // refused: unicast targets still work
  const std::string payload = encode_query(query);
  // One byte more than a datagram may hold, so an oversized one shows itself.
  std::array<char, kAnswerDatagramMax + 1> buffer{};
  asio::steady_timer timer(executor);

  for (int round = 0; round < 2; ++round) {
    for (const auto& target : targets) socket->send_to(asio::buffer(payload), target, 0, ec);
    timer.expires_after(timeout / 2);
    while (true) {
      udp::endpoint from;
      auto received = co_await (socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable)) ||
                                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (received.index() == 1) break;  // this round's time is up
      auto [receive_error, size] = std::get<0>(received);
      if (receive_error) break;
      if (size > kAnswerDatagramMax) continue;
      auto answer = parse_answer(std::string_view(buffer.data(), size));
      if (!answer) continue;
      const bool seen = std::any_of(answers.begin(), answers.end(), [&](const Answer& a) {
        return a.server == answer->server && a.id == answer->id;
      });
      if (!seen) answers.push_back(std::move(*answer));
      if (first_only && !answers.empty()) co_return answers;
    }
  }
  co_return answers;
}

asio::awaitable<std::vector<Answer>> discover_servers() {
  co_return co_await discover(discovery_targets(), Query::server(), std::chrono::milliseconds(1200), false);
}

asio::awaitable<std::optional<Answer>> find_partner(std::string typed) {
  std::vector<Answer> answers;
  if (auto target = typed_address_target(typed)) {
    std::vector<udp::endpoint> single(1, *target);  // (a braced list here trips GCC 12's coroutines)
    answers = co_await discover(std::move(single), Query::any(), std::chrono::milliseconds(1500), true);
  } else {
    answers = co_await discover(discovery_targets(), Query::for_id(std::move(typed)), std::chrono::milliseconds(900), true);
  }
  if (answers.empty()) co_return std::nullopt;
  co_return std::move(answers.front());
}

std::vector<Answer> discover_blocking(std::vector<udp::endpoint> targets, Query query, std::chrono::nanoseconds timeout,
                                      bool first_only) {
  asio::io_context io(1);
  std::vector<Answer> result;
  asio::co_spawn(io, discover(std::move(targets), std::move(query), timeout, first_only),
                 [&](std::exception_ptr, std::vector<Answer> answers) { result = std::move(answers); });
  io.run();
  return result;
}

std::optional<udp::endpoint> typed_address_target(std::string_view typed) {
  if (!lw::utf8::is_valid(typed)) return std::nullopt;
  std::string_view text = lw::utf8::trim(typed);
  boost::system::error_code ec;
  auto whole = asio::ip::make_address(std::string(text), ec);
  if (!ec) return udp::endpoint(whole, kDiscoveryPort);
  // An address with the server's port: only the address part matters here.
  std::string_view host = text;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos || !host.substr(close + 1).starts_with(':')) return std::nullopt;
    std::string_view port = host.substr(close + 2);
    host = host.substr(1, close - 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
  } else {
    auto colon = host.find(':');
    if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    std::string_view port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
  }
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return udp::endpoint(address, kDiscoveryPort);
}

}  // namespace lw::net
