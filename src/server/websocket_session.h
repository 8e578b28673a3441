// The websocket side of the server: one writer per socket fed by its
// SocketSender queue, and the host and viewer sessions that read the socket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/connection_tracker.h"
#include "server/loop_socket.h"
#include "server/server.h"
#include "server/state.h"
#include "server/unproven_gate.h"

namespace lw::server {

// One accepted TCP connection: plain HTTP first, a websocket after an upgrade.
// Shared by the tasks that use it; leaves the tracker when the last one ends.
class Connection {
 public:
  using Ws = boost::beast::websocket::stream<LoopSocket>;

  Connection(boost::asio::ip::tcp::socket socket, ConnectionTracker& tracker);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers with the tracker; call once the connection is owned by a shared_ptr.
  void track(const std::shared_ptr<Connection>& self);

  // Closes the socket from any thread (the work runs on the connection's
  // loop, wherever it is by then); its pending reads and writes end with
  // errors, as when the peer breaks the connection.
  static void close_from_anywhere(std::shared_ptr<ConnectionLoop> loop, std::weak_ptr<Connection> conn);

  // The connection's loop; a viewer's websocket moves to its host's.
  const std::shared_ptr<ConnectionLoop>& loop() const { return loop_; }

  std::optional<boost::beast::tcp_stream> http;
  std::optional<Ws> ws;
  // Bound to the websocket's read and to its close handshake; both are
  // emitted when the socket is closed. The library's read that fails the
  // connection in the middle of a message waits for the write lock, which a
  // close handshake holds while it waits for that read's lock: neither is
  // waiting on the socket then, so only a cancellation ends them.
  boost::asio::cancellation_signal read_cancel;
  boost::asio::cancellation_signal close_cancel;

 private:
  void close_socket();  // on the connection's loop
  ConnectionTracker& tracker_;
  std::shared_ptr<ConnectionLoop> loop_;
  std::uint64_t id_ = 0;
};

enum class WsRole { Host, Viewer };

// Accepts the upgrade and runs the role's session until the connection ends.
// Must run on the connection's loop. `slot` is the connection's place among
// the unproven; the session leaves it once the host has registered or the
// viewer has been admitted.
boost::asio::awaitable<void> run_websocket(std::shared_ptr<Connection> conn,
                                           boost::beast::http::request<boost::beast::http::string_body> req,
                                           WsRole role, std::shared_ptr<RendezvousState> state,
                                           ServerTimeouts timeouts, SocketLimits limits, std::string ip,
                                           UnprovenSlot slot);

}  // namespace lw::server
