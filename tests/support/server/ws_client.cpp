/*
 * Implements the test websocket client: open() connects and completes the handshake on the
 * caller's thread under one deadline, then hands the io_context to an I/O thread of its own. After
 * that, every operation from the test thread is posted onto that io_context, so outbox, writing,
 * paused and reading are touched only there. Received messages travel through a channel to recv(),
 * and writes go out one at a time from the outbox. The atomic unsent counter lets wait_sent() poll
 * from the test thread, and because handlers hold shared_ptr copies of Impl, the destructor runs
 * any leftover handlers after joining the thread.
 */
#include "support/server/ws_client.h"

#include <atomic>
#include <deque>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/channel.h"

namespace lw::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Handlers capture shared_from_this(), so Impl outlives the WsClient until the last queued handler
// has run.
struct WsClient::Impl : std::enable_shared_from_this<WsClient::Impl> {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  // The read handler sends on `first` from the I/O thread; recv() takes from `second` on the test
  // thread and also sends a Closed message back onto `first`.
  std::pair<lw::Sender<WsMessage>, lw::Receiver<WsMessage>> inbox = lw::channel<WsMessage>();
  std::deque<std::pair<bool, std::string>> outbox;  // (text?, bytes); on the I/O thread only
  bool writing = false;
  bool closing = false;
  // pings and unsent are atomic because the test thread reads them while the I/O thread changes
  // them.
  std::atomic<int> pings{0};
  std::atomic<std::size_t> unsent{0};
  bool paused = false;   // on the I/O thread only
  bool reading = false;  // a read is in flight
  // Set when the read ends as closed with close_code::none and an empty reason.
  std::atomic<bool> bare_close{false};
  std::thread thread;
  // Keeps the I/O thread alive while reading is paused and nothing is written.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

  // Keeps at most one read in flight: it returns while paused or while a read is pending, so
  // resume_reading during a pending read does not start a second one. A successful read delivers
  // its message and reads again; a failed read sends one Closed message and reading stops for
  // good.
  void start_read() {
    if (paused || reading) return;
    reading = true;
    ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading = false;
      if (ec) {
        auto reason = self->ws.reason();
        if (ec == websocket::error::closed && reason.code == websocket::close_code::none && reason.reason.empty()) {
          self->bare_close = true;
        }
        self->inbox.first.send(WsMessage{WsMessage::Kind::Closed, {}});
        return;
      }
      WsMessage m{self->ws.got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                  beast::buffers_to_string(self->buf.data())};
      // Empties the buffer so the next message starts from nothing.
      self->buf.consume(self->buf.size());
      self->inbox.first.send(std::move(m));
      self->start_read();
    });
  }

  // Writes the front of the outbox, one message at a time; the entry stays in the deque until the
  // write ends because the buffer points into it. Once closing is set, queued messages stay
  // unwritten and still count in unsent.
  void write_next() {
    if (writing || outbox.empty() || closing) return;
    writing = true;
    // text() applies to the next write, so the frame type is set just before it.
    ws.text(outbox.front().first);
    ws.async_write(net::buffer(outbox.front().second), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing = false;
      self->outbox.pop_front();
      // The written message stops counting as unsent even when its write failed.
      --self->unsent;
      if (ec) {
        // A failed write drops and uncounts everything still queued, so wait_sent returns true
        // instead of waiting for writes that will never happen.
        self->unsent -= self->outbox.size();
        self->outbox.clear();
        return;
      }
      self->write_next();
    });
  }
};

lw::Result<std::unique_ptr<WsClient>> WsClient::connect(std::uint16_t port, const std::string& path,
                                                        std::vector<std::pair<std::string, std::string>> headers) {
  return open({}, "127.0.0.1", port, path, std::move(headers));
}

lw::Result<std::unique_ptr<WsClient>> WsClient::connect_from(
    const std::string& from, const std::string& to, std::uint16_t port, const std::string& path,
    std::vector<std::pair<std::string, std::string>> headers) {
  return open(from, to, port, path, std::move(headers));
}

lw::Result<std::unique_ptr<WsClient>> WsClient::open(const std::string& from, const std::string& to,
                                                     std::uint16_t port, const std::string& path,
                                                     std::vector<std::pair<std::string, std::string>> headers) {
  // Impl lives in a shared_ptr from the start because its handlers call shared_from_this.
  auto impl = std::make_shared<Impl>();
  auto& socket = beast::get_lowest_layer(impl->ws).socket();
  beast::error_code addr_ec;
  const auto target = net::ip::make_address(to, addr_ec);
  if (addr_ec) return lw::fail("not an address: " + to);
  // With a source address, the socket is opened and bound to it on port 0 (any free local port)
  // before connecting; without one, the system picks.
  if (!from.empty()) {
    const auto local = net::ip::make_address(from, addr_ec);
    if (addr_ec) return lw::fail("not an address: " + from);
    socket.open(local.is_v4() ? tcp::v4() : tcp::v6(), addr_ec);
    if (!addr_ec) socket.bind(tcp::endpoint(local, 0), addr_ec);
    if (addr_ec) return lw::fail("cannot bind to " + from + ": " + addr_ec.message());
  }
  // Both steps run here, before the I/O thread starts, with one deadline: a
  // server that never answers fails the test instead of holding it.
  std::string failed;
  // The timer and the handlers below capture locals by reference; this holds only because
  // ioc.run() returns on this thread before those locals go out of scope.
  net::steady_timer deadline(impl->ioc, kPatience);
  deadline.async_wait([&](beast::error_code ec) {
    if (ec) return;  // cancelled: both steps are done
    failed = "no answer within " + std::to_string(kPatience.count()) + " s";
    beast::error_code ignored;
    // Closing the socket makes the pending connect or handshake fail, so run() returns; `failed`
    // is already set and is not overwritten.
    socket.close(ignored);
  });
  socket.async_connect(tcp::endpoint(target, port), [&](beast::error_code ec) {
    if (ec) {
      if (failed.empty()) failed = "cannot connect: " + ec.message();
      deadline.cancel();
      return;
    }
    socket.set_option(tcp::no_delay(true));
    impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.insert(k, v);
    }));
    impl->ws.read_message_max(64u << 20);
    // An IPv6 target is bracketed in the Host value, e.g. "::1" and port 8080 give "[::1]:8080".
    const std::string host = target.is_v6() ? "[" + to + "]" : to;
    impl->ws.async_handshake(host + ":" + std::to_string(port), path, [&](beast::error_code hec) {
      if (hec && failed.empty()) failed = "handshake failed: " + hec.message();
      deadline.cancel();
    });
  });
  // Returns once connect, handshake and timer are all done: every completion path cancels the
  // timer, or the timer fires and closes the socket.
  impl->ioc.run();
  if (!failed.empty()) return lw::fail(failed);
  // run() has returned, so restart() is needed before the I/O thread can run the io_context again.
  impl->ioc.restart();
  impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, std::string_view) {
    if (kind == websocket::frame_type::ping) ++raw->pings;
  });
  // The first read is queued before the thread starts, and the work guard keeps run() from
  // returning while no read or write is pending, e.g. while reading is paused.
  impl->start_read();
  impl->work.emplace(impl->ioc.get_executor());
  impl->thread = std::thread([raw = impl.get()] { raw->ioc.run(); });
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsClient::~WsClient() {
  // drop() is posted, so the socket closes on the I/O thread and the pending read ends with
  // Closed; resetting the guard then lets run() return once no handlers remain.
  drop();
  impl_->work.reset();
  impl_->thread.join();
  // Run what was posted after the I/O thread ran out of work, so no handler
  // keeps the Impl alive.
  impl_->ioc.restart();
  // poll() returns how many handlers it ran; the loop stops when a pass runs none.
  while (impl_->ioc.poll() > 0) {
  }
}

void WsClient::send_text(std::string text) {
  // Counted before posting, so a wait_sent() called right after this sees the message as pending.
  ++impl_->unsent;
  net::post(impl_->ioc, [impl = impl_, text = std::move(text)]() mutable {
    impl->outbox.emplace_back(true, std::move(text));
    impl->write_next();
  });
}

void WsClient::send_binary(std::string bytes) {
  ++impl_->unsent;
  net::post(impl_->ioc, [impl = impl_, bytes = std::move(bytes)]() mutable {
    impl->outbox.emplace_back(false, std::move(bytes));
    impl->write_next();
  });
}

void WsClient::pause_reading() {
  // Only keeps the next read from starting; a read in flight still completes and delivers its
  // message.
  net::post(impl_->ioc, [impl = impl_] { impl->paused = true; });
}

void WsClient::resume_reading() {
  net::post(impl_->ioc, [impl = impl_] {
    impl->paused = false;
    impl->start_read();
  });
}

bool WsClient::wait_sent(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Polls every 2 ms; returns true at once when nothing is pending.
  while (impl_->unsent > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void WsClient::close() {
  net::post(impl_->ioc, [impl = impl_] {
    // A second close is ignored; closing also keeps write_next from starting new writes, but a
    // write in flight is not cancelled.
    if (impl->closing) return;
    impl->closing = true;
    impl->ws.async_close(websocket::close_code::none, [impl](beast::error_code) {});
  });
}

void WsClient::drop() {
  net::post(impl_->ioc, [impl = impl_] {
    beast::error_code ec;
    // No close frame is sent; pending operations end with errors, and the read reports Closed.
    beast::get_lowest_layer(impl->ws).socket().close(ec);
  });
}

WsMessage WsClient::recv(std::chrono::milliseconds timeout) {
  lw::RecvStatus status;
  // On a timeout nothing comes back and a default WsMessage (Kind::Timeout) is returned; status is
  // not inspected.
  if (auto m = impl_->inbox.second.recv_for(timeout, &status)) {
    // Keep reporting the end once it has been seen.
    if (m->is_closed()) impl_->inbox.first.send(*m);
    return std::move(*m);
  }
  return WsMessage{};
}

std::string WsClient::recv_text(std::chrono::milliseconds timeout) {
  auto m = recv(timeout);
  // Binary, Closed and Timeout all yield an empty string, and the message is consumed either way.
  return m.is_text() ? m.data : std::string();
}

bool WsClient::got_bare_close() const { return impl_->bare_close; }
int WsClient::pings() const { return impl_->pings; }

}  // namespace lw::test
