// The server websocket's socket: messages written from the writer's own turn
// while the peer reads slowly, mixed with asynchronous writes and pings, reach
// the peer whole and in order, and a close goes out after all of them.
#include "server/loop_socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Sizes up to a few times the socket buffers, so a message often goes out in parts.
std::string message(int i) {
  return std::to_string(i) + ":" + std::string(500 + (i * 997) % 12000, static_cast<char>('a' + i % 26));
}

TEST(LoopSocket, MessagesTheKernelDoesNotTakeAtOnceArriveWholeInOrderAndBeforeTheClose) {
  constexpr int kMessages = 300;
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  websocket::stream<tcp::socket> client(ioc);
  client.next_layer().open(tcp::v4());
  client.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  client.next_layer().connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  accepted.set_option(net::socket_base::send_buffer_size(4096));
  websocket::stream<lw::server::LoopSocket> server(std::move(accepted));
  server.auto_fragment(false);
  server.write_buffer_bytes(512);

  std::vector<std::string> received;
  bool closed_by_server = false;
  int direct = 0, kept = 0;
  auto read_all = [&]() -> net::awaitable<void> {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await client.async_read(buf, net::as_tuple(net::use_awaitable));
      if (ec) {
        closed_by_server = ec == websocket::error::closed;
        co_return;
      }
      received.push_back(beast::buffers_to_string(buf.data()));
      buf.clear();
    }
  };
  auto write_all = [&]() -> net::awaitable<void> {
    bool reading = false;
    for (int i = 0; i < kMessages; ++i) {
      auto text = message(i);
      server.text(true);
      if (!server.next_layer().writing()) {
        ++direct;
        server.write(net::buffer(text));
        if (server.next_layer().writing()) ++kept;
      } else {
        co_await server.async_write(net::buffer(text), net::use_awaitable);
      }
      // The peer starts reading once the kernel has refused part of a message.
      if (!reading && kept > 0) {
        reading = true;
        net::co_spawn(ioc, read_all(), net::detached);
      }
      if (i % 7 == 0) co_await server.async_ping({}, net::use_awaitable);
    }
    co_await server.next_layer().async_wait_writes(net::use_awaitable);
    EXPECT_FALSE(server.next_layer().writing());
    if (!reading) net::co_spawn(ioc, read_all(), net::detached);
    co_await server.async_close(websocket::close_code::none, net::use_awaitable);
  };

  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        co_await client.async_handshake("127.0.0.1", "/", net::use_awaitable);
      },
      net::detached);
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        co_await server.async_accept(net::use_awaitable);
        co_await write_all();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();

  EXPECT_GT(kept, 0) << "the kernel took every message at once; the test proves nothing";
  EXPECT_GT(direct, kept);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(received[i], message(i)) << "message " << i;
  EXPECT_TRUE(closed_by_server);
}

}  // namespace
