#include "server/websocket_session.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/channel.h"
#include "core/channel_asio.h"
#include "core/log.h"
#include "server/host_connection.h"
#include "server/registry.h"
#include "server/routes.h"
#include "server/viewer_connection.h"

namespace lw::server {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::awaitable;
using Ws = Connection::Ws;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = lw::logger("ostrane_server");
  return logger;
}

constexpr std::size_t kHostMessageMax = 32u << 20;
constexpr std::size_t kViewerMessageMax = 1u << 20;
// A socket's first message is a register or a connect: a few hundred bytes,
// a few KiB with the longest name anyone would give a PC.
constexpr std::size_t kFirstMessageMax = 16 * 1024;
// An unproven socket's message is read this much at a time, the room for each
// step counted against the unproven budget before it is read.
constexpr std::size_t kUnprovenStep = 16 * 1024;
// A message up to this size is handed to the kernel from the writer's own
// turn when nothing else is being written; what the kernel does not take at
// once (at most this much per socket) is sent from the loop before the next.
constexpr std::size_t kDirectWriteMax = 16 * 1024;

// When something last came from the peer: a message, a part of one, a ping or
// the pong that answers the writer's ping. Its timer lives on the
// connection's loop; a connection that moves gets a new watch there.
struct SilenceWatch {
  SilenceWatch(const net::any_io_executor& ex, std::chrono::steady_clock::time_point since) : timer(ex), last(since) {}
  net::steady_timer timer;
  std::chrono::steady_clock::time_point last;
  void heard() { last = std::chrono::steady_clock::now(); }
};

// Runs `on_silence` once nothing has come from the peer for `allowed`.
void watch_silence(std::shared_ptr<SilenceWatch> w, std::chrono::milliseconds allowed,
                   std::function<void()> on_silence) {
  w->timer.expires_at(w->last + allowed);
  w->timer.async_wait([w, allowed, f = std::move(on_silence)](beast::error_code ec) mutable {
    if (ec) return;
    if (std::chrono::steady_clock::now() - w->last >= allowed) {
      f();
      return;
    }
    watch_silence(std::move(w), allowed, std::move(f));
  });
}

// The writer's ping clock and the session's hold on it; shared with the
// timer's handler, which may run after the writer has ended.
struct WriterControl {
  WriterControl(const net::any_io_executor& ex, net::steady_timer::time_point first_ping)
      : timer(ex), ended_signal(ex), next_ping(first_ping) {}
  net::steady_timer timer;
  bool due = false;
  net::cancellation_signal poke;  // ends the writer's wait for an item
  // Set by the session before the socket moves: the writer ends without
  // closing anything and leaves its queue in `handed`.
  bool hand_over = false;
  std::optional<SocketReceiver> handed;
  bool ended = false;
  net::steady_timer ended_signal;  // cancelled once the writer has ended
  net::steady_timer::time_point next_ping;
};

void arm_ping(const std::shared_ptr<WriterControl>& ctl) {
  ctl->timer.expires_at(ctl->next_ping);
  ctl->timer.async_wait([ctl](beast::error_code ec) {
    if (ec) return;
    ctl->due = true;
    ctl->poke.emit(net::cancellation_type::terminal);
  });
}

// Sends the queue's items in order, pings at `ctl->next_ping` and every
// `ping_interval` after, and closes the socket after a close item or once
// every SocketSender is gone and the queue is drained.
awaitable<void> socket_writer(std::shared_ptr<Connection> conn, SocketReceiver rx,
                              std::chrono::milliseconds ping_interval, std::shared_ptr<WriterControl> ctl) {
  Ws* ws = &*conn->ws;
  arm_ping(ctl);
  for (;;) {
    if (ctl->hand_over) {
      ctl->timer.cancel();
      rx.clear_waker();
      ctl->handed.emplace(std::move(rx));
      co_return;
    }
    if (ctl->due) {
      ctl->due = false;
      auto [ec] = co_await ws->async_ping({}, use_tuple);
      if (ec) break;
      // Pings that fell due meanwhile are not skipped.
      ctl->next_ping += ping_interval;
      arm_ping(ctl);
      continue;
    }
    RecvStatus status;
    if (auto item = rx.try_recv(&status)) {
      if (item->kind == WsItem::Kind::Close) break;
      ws->text(item->kind == WsItem::Kind::Text);
      auto payload = item->payload();
      if (payload.size() <= kDirectWriteMax && !ws->next_layer().writing()) {
        beast::error_code ec;
        ws->write(net::buffer(payload.data(), payload.size()), ec);
        if (ec) break;
        continue;
      }
      auto [ec, n] = co_await ws->async_write(net::buffer(payload.data(), payload.size()), use_tuple);
      if (ec) break;
      continue;
    }
    if (status == RecvStatus::Closed) break;
    // Ends with an item, the queue's end, or the ping clock's poke.
    auto [wait_ec] = co_await lw::async_wait_ready(rx, net::bind_cancellation_slot(ctl->poke.slot(), use_tuple));
    (void)wait_ec;
  }
  ctl->timer.cancel();
  rx.clear_waker();
  // Sends a close frame without payload unless one went out already.
  co_await ws->async_close(websocket::close_reason(websocket::close_code::none),
                           net::bind_cancellation_slot(conn->close_cancel.slot(), use_tuple));
}

// Starts the socket's writer on `ex`, the connection's loop.
std::shared_ptr<WriterControl> start_writer(const std::shared_ptr<Connection>& conn, SocketReceiver rx,
                                            std::chrono::milliseconds ping_interval,
                                            net::steady_timer::time_point first_ping, const net::any_io_executor& ex) {
  auto ctl = std::make_shared<WriterControl>(ex, first_ping);
  net::co_spawn(ex, socket_writer(conn, std::move(rx), ping_interval, ctl), [ctl](const std::exception_ptr&) {
    ctl->ended = true;
    ctl->ended_signal.cancel();
  });
  return ctl;
}

// Resumes the calling coroutine on its own executor once the known hosts'
// save of `ticket` has been tried. Never waits on the disk itself: the
// store's writer hands the news back to the loop. The server closes the
// store's waits before its loops go (close_waits), so none outlives them.
awaitable<void> save_tried(KnownHostStore& store, std::uint64_t ticket) {
  auto initiate = [&store, ticket](auto handler) {
    auto back = net::get_associated_executor(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    store.when_tried(ticket, [h, back] { net::post(back, [h]() mutable { std::move(*h)(); }); });
  };
  auto waited = net::async_initiate<const net::use_awaitable_t<>&, void()>(std::move(initiate), net::use_awaitable);
  co_await std::move(waited);
}

// One websocket's reading side with an optional deadline. The deadline never
// cancels a read (that would leave the socket unusable for the writer's last
// messages); when it passes it runs the session's timeout work, which gives up
// the session's queue handle so the writer closes the socket, and the pending
// read then ends with the close.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<Connection> conn, std::shared_ptr<RendezvousState> state, ServerTimeouts timeouts,
            std::string ip, WsRole role, SocketSender own, UnprovenSlot slot, const net::any_io_executor& ex)
      : conn_(std::move(conn)),
        ws_(&*conn_->ws),
        state_(std::move(state)),
        timeouts_(timeouts),
        ip_(std::move(ip)),
        role_(role),
        own_(std::move(own)),
        slot_(std::move(slot)),
        deadline_(std::in_place, ex) {}

  // Starts the writer and the silence watch on the connection's loop `ex`.
  void start(SocketReceiver rx, const net::any_io_executor& ex) {
    auto now = std::chrono::steady_clock::now();
    writer_ = start_writer(conn_, std::move(rx), timeouts_.ping_interval, now + timeouts_.ping_interval, ex);
    watch(ex, now);
  }

  // Ends the silence watch; on the connection's loop, once the session is over.
  void stop_watch() { silence_->timer.cancel(); }

  struct Message {
    bool ok = false;  // false: close, error or end of stream
    bool text = false;
  };

  // Reads the next data message into `buf` (the library answers pings
  // itself). While the socket has not proved itself, a step at a time.
  awaitable<Message> read(beast::flat_buffer& buf) {
    if (slot_.in_gate()) co_return co_await read_unproven(buf);
    buf.clear();
    // Proven: the library's message limit is the only one.
    buf.max_size(std::numeric_limits<std::size_t>::max());
    auto [ec, n] = co_await ws_->async_read(buf, net::bind_cancellation_slot(conn_->read_cancel.slot(), use_tuple));
    if (ec) co_return Message{};
    silence_->heard();
    co_return Message{true, ws_->got_text()};
  }

  // The room for each step is counted in the unproven budget before the step
  // is read, so a peer that announces a large message and trickles it holds
  // no more than the budget allows; the gate may close it to make room. What
  // is counted is what is allocated: the buffer grows to exactly the room
  // counted and never past it, and while it grows the old buffer, still
  // there, is counted beside the new one.
  awaitable<Message> read_unproven(beast::flat_buffer& buf) {
    buf.clear();
    for (;;) {
      if (buf.capacity() - buf.size() < kUnprovenStep) {
        std::size_t room = std::min(std::max(buf.size() + kUnprovenStep, 2 * buf.capacity()),
                                    message_max_ + kUnprovenStep);
        if (!slot_.hold(buf.capacity() + room)) co_return Message{};
        buf.max_size(room);
        buf.reserve(room);
        if (!slot_.hold(buf.capacity())) co_return Message{};
      }
      auto [ec, n] = co_await ws_->async_read_some(buf, kUnprovenStep,
                                                   net::bind_cancellation_slot(conn_->read_cancel.slot(), use_tuple));
      if (ec) co_return Message{};
      silence_->heard();
      if (ws_->is_message_done()) co_return Message{true, ws_->got_text()};
    }
  }

  // An unproven socket holds nothing between its messages.
  void release(beast::flat_buffer& buf) {
    if (!slot_.in_gate()) return;
    buf.clear();
    buf.shrink_to_fit();
    slot_.hold(0);
  }

  void set_message_max(std::size_t n) {
    message_max_ = n;
    ws_->read_message_max(n);
  }

  // Arms the deadline: `on_timeout` runs on the connection's loop unless disarm() came
  // first; it sets timed_out_ when it has ended the session.
  void arm(std::chrono::steady_clock::time_point when, std::function<void()> on_timeout) {
    std::uint64_t gen = ++deadline_gen_;
    deadline_->expires_at(when);
    deadline_->async_wait([self = shared_from_this(), gen, f = std::move(on_timeout)](beast::error_code ec) {
      if (ec || gen != self->deadline_gen_ || self->timed_out_) return;
      f();
    });
  }
  void disarm() {
    ++deadline_gen_;
    deadline_->cancel();
  }

  // Reads the first text message before the deadline; none when the time runs
  // out or the socket ends first.
  awaitable<std::optional<std::string>> first_text(std::chrono::milliseconds timeout) {
    beast::flat_buffer buf;
    arm(std::chrono::steady_clock::now() + timeout, [this] {
      timed_out_ = true;
      own_.reset();
    });
    set_message_max(kFirstMessageMax);
    for (;;) {
      auto m = co_await read(buf);
      if (timed_out_ || !m.ok) break;
      if (!m.text) {
        release(buf);
        continue;
      }
      disarm();
      auto text = beast::buffers_to_string(buf.data());
      release(buf);
      co_return text;
    }
    disarm();
    co_return std::nullopt;
  }

  awaitable<void> run_host() {
    auto first = co_await first_text(timeouts_.host_first_message);
    if (!first) co_return;
    auto admitted = admit_host_connection(*state_, *first, ip_, *own_);
    if (!admitted) co_return;
    // Admitted: the host is known by its key from now on, and holds nothing
    // while it waits for its save.
    slot_.prove();
    // A new id is in hosts.json before the host hears of it (or its save
    // failed, which is said and tried again, and the table keeps it).
    if (admitted->save_ticket) {
      auto tried = save_tried(*state_->known, *admitted->save_ticket);
      co_await std::move(tried);
    }
    auto link = start_host_connection(*state_, *admitted, ip_, *own_);
    set_message_max(kHostMessageMax);
    beast::flat_buffer buf;
    for (;;) {
      auto m = co_await read(buf);
      if (!m.ok) break;
      if (m.text) {
        auto data = buf.data();
        handle_host_text(*state_, link, *own_,
                         std::string_view(static_cast<const char*>(data.data()), data.size()));
      } else {
        handle_host_binary(*state_, link, beast::buffers_to_string(buf.data()));
      }
    }
    end_host_connection(*state_, link, ip_);
  }

  awaitable<void> run_viewer() {
    auto first = co_await first_text(timeouts_.viewer_first_message);
    if (!first) co_return;
    auto opened = open_viewer_session(*state_, *first, ip_, *own_);
    if (!opened) co_return;
    link_ = std::move(*opened);
    // The session goes on from the host's loop, where the host's messages are
    // read: what they carry for the viewer is then written on the same thread.
    auto to = host_loop();
    bool moved = false;
    if (to) moved = co_await move_to(*to);
    if (moved) {
      auto rest = viewer_session();
      co_await net::co_spawn(*to, std::move(rest), net::use_awaitable);
      co_return;
    }
    co_await viewer_session();
  }

  // The viewer's messages after its connect, on the connection's loop.
  awaitable<void> viewer_session() {
    set_message_max(kViewerMessageMax);
    auto auth_deadline = std::chrono::steady_clock::now() + timeouts_.viewer_auth;
    beast::flat_buffer buf;
    for (;;) {
      auto phase = session_phase(*state_, link_);
      // The host or an administrator ended the session and told the viewer.
      if (phase == SessionPhase::Gone) co_return;
      // Admitted by the host: the viewer has proved itself.
      if (phase == SessionPhase::Active) slot_.prove();
      if (phase == SessionPhase::Pending) {
        if (std::chrono::steady_clock::now() >= auth_deadline) {
          auth_timed_out();
          co_return;
        }
        arm(auth_deadline, [this] {
          // Admitted while this wait was under way: no deadline any more.
          if (session_phase(*state_, link_) != SessionPhase::Active) auth_timed_out();
        });
      }
      auto m = co_await read(buf);
      if (timed_out_) co_return;
      disarm();
      if (!m.ok) break;
      if (!m.text) {
        release(buf);
        continue;
      }
      auto data = buf.data();
      if (!handle_viewer_text(*state_, link_, std::string_view(static_cast<const char*>(data.data()), data.size()))) {
        break;
      }
      release(buf);
    }
    end_viewer_session(*state_, link_);
  }

 private:
  // The loop of the viewer's host when it is another than this connection's.
  std::optional<net::any_io_executor> host_loop() {
    auto host = host_sender(*state_, link_.host_id);
    auto loop = host ? host->loop() : nullptr;
    if (!loop) return std::nullopt;
    auto ex = loop->get();
    if (ex == ws_->get_executor()) return std::nullopt;
    return ex;
  }

  // Watches for the peer's silence from `since` on, on the loop `ex`.
  void watch(const net::any_io_executor& ex, std::chrono::steady_clock::time_point since) {
    silence_ = std::make_shared<SilenceWatch>(ex, since);
    ws_->control_callback([silence = silence_](websocket::frame_type, beast::string_view) { silence->heard(); });
    watch_silence(silence_, timeouts_.peer_silence,
                  [loop = conn_->loop(), weak = std::weak_ptr<Connection>(conn_), ip = ip_, role = role_,
                   allowed = timeouts_.peer_silence] {
                    log()->warn("{} socket closed: nothing came from it for {} ms, not even a pong ip={}",
                                role == WsRole::Host ? "host" : "viewer", allowed.count(), lw::printable(ip));
                    Connection::close_from_anywhere(loop, weak);
                  });
  }

  // Moves the connection to the loop `to`: the writer hands over its queue,
  // the socket and the timers move, and the writer starts again there. Runs
  // on the connection's loop between reads; false when the connection stays
  // (its writer had ended, so it is closing anyway, or the socket failed).
  awaitable<bool> move_to(net::any_io_executor to) {
    auto ctl = writer_;
    ctl->hand_over = true;
    ctl->poke.emit(net::cancellation_type::terminal);
    if (!ctl->ended) {
      // The writer ends once its write under way, if any, has gone out.
      ctl->ended_signal.expires_at(net::steady_timer::time_point::max());
      auto [ec] = co_await ctl->ended_signal.async_wait(use_tuple);
      (void)ec;
    }
    if (!ctl->handed) co_return false;
    SocketReceiver rx = std::move(*ctl->handed);
    ctl->handed.reset();
    // Bytes the kernel did not take at once go out from here first.
    co_await ws_->next_layer().async_wait_writes(net::use_awaitable);
    auto since = silence_->last;
    silence_->timer.cancel();
    disarm();
    bool moved = !ws_->next_layer().move_to(to);
    if (moved) conn_->loop()->set(to);
    // The socket failed to move when not moved: it is closed, and the writer
    // started again where it was ends the connection as usual.
    auto here = ws_->get_executor();
    deadline_.emplace(here);
    watch(here, since);
    writer_ = start_writer(conn_, std::move(rx), timeouts_.ping_interval, ctl->next_ping, here);
    co_return moved;
  }

  void auth_timed_out() {
    timed_out_ = true;
    // A session ended by someone else meanwhile needs no second word.
    if (session_phase(*state_, link_) != SessionPhase::Gone) viewer_auth_timed_out(*own_);
    end_viewer_session(*state_, link_);
    own_.reset();
  }

  std::shared_ptr<Connection> conn_;
  Ws* ws_;
  std::shared_ptr<RendezvousState> state_;
  ServerTimeouts timeouts_;
  std::string ip_;
  WsRole role_;
  std::optional<SocketSender> own_;
  UnprovenSlot slot_;  // left once the host registered or the viewer was admitted
  std::shared_ptr<SilenceWatch> silence_;
  std::shared_ptr<WriterControl> writer_;
  std::size_t message_max_ = kFirstMessageMax;
  std::optional<net::steady_timer> deadline_;  // on the connection's loop
  std::uint64_t deadline_gen_ = 0;
  bool timed_out_ = false;
  ViewerLink link_;
};

}  // namespace

Connection::Connection(net::ip::tcp::socket socket, ConnectionTracker& tracker)
    : http(std::in_place, std::move(socket)),
      tracker_(tracker),
      loop_(std::make_shared<ConnectionLoop>(http->get_executor())) {}

Connection::~Connection() {
  if (id_) tracker_.remove(id_);
}

void Connection::track(const std::shared_ptr<Connection>& self) {
  std::weak_ptr<Connection> weak = self;
  id_ = tracker_.add([loop = loop_, weak] { close_from_anywhere(loop, weak); });
}

void Connection::close_from_anywhere(std::shared_ptr<ConnectionLoop> loop, std::weak_ptr<Connection> conn) {
  // Never takes ownership here: a caller may hold the tracker's lock, which
  // the connection's end takes too.
  auto ex = loop->get();
  net::post(ex, [ex, loop = std::move(loop), conn = std::move(conn)]() mutable {
    // The connection moved meanwhile: its socket is closed where it is now.
    if (loop->get() != ex) return close_from_anywhere(std::move(loop), std::move(conn));
    if (auto c = conn.lock()) c->close_socket();
  });
}

void Connection::close_socket() {
  beast::error_code ec;
  if (ws) ws->next_layer().socket().close(ec);
  if (http) http->socket().close(ec);
  // What waits on the library's locks rather than on the socket.
  read_cancel.emit(net::cancellation_type::terminal);
  close_cancel.emit(net::cancellation_type::terminal);
}

awaitable<void> run_websocket(std::shared_ptr<Connection> conn, beast::http::request<beast::http::string_body> req,
                              WsRole role, std::shared_ptr<RendezvousState> state, ServerTimeouts timeouts,
                              SocketLimits limits, std::string ip, UnprovenSlot slot) {
  auto ex = co_await net::this_coro::executor;
  conn->http->expires_never();
  conn->ws.emplace(conn->http->release_socket());
  conn->http.reset();
  Ws& ws = *conn->ws;
  websocket::stream_base::timeout opt{std::chrono::seconds(30), websocket::stream_base::none(), false};
  ws.set_option(opt);
  ws.read_message_max(kFirstMessageMax);
  // Each message goes out as one frame straight from its buffer; the library's
  // write buffer is then only needed for small control frames.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(512);
  ws.set_option(websocket::stream_base::decorator(
      [headers = answer_headers(split_target(req.target()).first)](websocket::response_type& res) {
        for (const auto& [name, value] : headers) res.set(name, value);
      }));
  auto [ec] = co_await ws.async_accept(req, use_tuple);
  if (ec) co_return;
  req = {};

  SocketQueueLimit limit;
  limit.max_bytes = role == WsRole::Host ? limits.host_queue_bytes : limits.viewer_queue_bytes;
  limit.on_overflow = [loop = conn->loop(), weak = std::weak_ptr<Connection>(conn), ip, role] {
    log()->warn("{} socket closed: its outgoing queue went over its limit ip={}",
                role == WsRole::Host ? "host" : "viewer", lw::printable(ip));
    Connection::close_from_anywhere(loop, weak);
  };

  auto [own, rx] = socket_queue(std::move(limit), conn->loop());
  auto session = std::make_shared<WsSession>(conn, std::move(state), timeouts, std::move(ip), role, std::move(own),
                                             std::move(slot), ex);
  // A peer that answers no ping, and sends nothing else, is ended like a
  // broken connection: a frozen host must not stay online, nor a frozen
  // viewer keep its session.
  session->start(std::move(rx), ex);
  if (role == WsRole::Host) {
    co_await session->run_host();
  } else {
    co_await session->run_viewer();
  }
  // On the loop the connection has moved to, if it has.
  net::dispatch(conn->loop()->get(), [session] { session->stop_watch(); });
}

}  // namespace lw::server
