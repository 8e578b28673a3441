#include "delay_proxy.h"

#include <array>
#include <deque>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace lw::bench {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

struct Chunk {
  Clock::time_point due;
  std::string bytes;
  bool end = false;  // the sender ended (or was reset) after these bytes
};

// What one side sent, on its way to the other.
struct Direction {
  explicit Direction(asio::any_io_executor ex) : wake(ex) {}
  std::deque<Chunk> queue;
  asio::steady_timer wake;
};

struct Link : std::enable_shared_from_this<Link> {
  Link(tcp::socket c, asio::any_io_executor ex)
      : client(std::move(c)), server(ex), to_server(ex), to_client(ex) {}
  tcp::socket client;
  tcp::socket server;
  Direction to_server;
  Direction to_client;

  void close_both() {
    boost::system::error_code ec;
    client.close(ec);
    server.close(ec);
  }
};

// `link` is held so that the sockets live while either side still reads.
asio::awaitable<void> read_side([[maybe_unused]] std::shared_ptr<Link> link, tcp::socket& from, Direction& d,
                                std::chrono::milliseconds delay) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kUse);
    d.queue.push_back(Chunk{Clock::now() + delay, std::string(buf.data(), n), static_cast<bool>(ec)});
    d.wake.cancel();
    if (ec) co_return;
  }
}

asio::awaitable<void> write_side(std::shared_ptr<Link> link, tcp::socket& to, Direction& d) {
  asio::steady_timer due(co_await asio::this_coro::executor);
  for (;;) {
    while (d.queue.empty()) {
      d.wake.expires_at(Clock::time_point::max());
      co_await d.wake.async_wait(kUse);
    }
    Chunk c = std::move(d.queue.front());
    d.queue.pop_front();
    due.expires_at(c.due);
    co_await due.async_wait(kUse);
    if (!c.bytes.empty()) {
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(c.bytes), kUse);
      if (ec) {
        link->close_both();
        co_return;
      }
    }
    if (c.end) {
      boost::system::error_code ec;
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

asio::awaitable<void> carry(std::shared_ptr<Link> link, std::uint16_t upstream, std::chrono::milliseconds delay) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wait(ex, delay);
  co_await wait.async_wait(kUse);
  auto [ec] = co_await link->server.async_connect({asio::ip::make_address("127.0.0.1"), upstream}, kUse);
  if (ec) {
    link->close_both();
    co_return;
  }
  link->server.set_option(tcp::no_delay(true), ec);
  asio::co_spawn(ex, read_side(link, link->client, link->to_server, delay), asio::detached);
  asio::co_spawn(ex, read_side(link, link->server, link->to_client, delay), asio::detached);
  asio::co_spawn(ex, write_side(link, link->server, link->to_server), asio::detached);
  asio::co_spawn(ex, write_side(link, link->client, link->to_client), asio::detached);
}

}  // namespace

struct DelayProxy::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;

  asio::awaitable<void> accept(std::uint16_t upstream, std::chrono::milliseconds delay) {
    for (;;) {
      tcp::socket socket(io);
      auto [ec] = co_await acceptor.async_accept(socket, kUse);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(io, carry(std::make_shared<Link>(std::move(socket), io.get_executor()), upstream, delay),
                     asio::detached);
    }
  }
};

DelayProxy::DelayProxy(std::uint16_t upstream_port, std::chrono::milliseconds one_way)
    : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->io, impl_->accept(upstream_port, one_way), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

DelayProxy::~DelayProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t DelayProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace lw::bench
