#include "host/session_loop.h"

#include <algorithm>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel_asio.h"
#include "core/log.h"
#include "core/utf8.h"
#include "host/admission.h"
#include "protocol/codec.h"
#include "protocol/frame.h"
#include "protocol/host_id.h"
#include "screen/stage_stamps.h"

namespace lw::host {

namespace asio = boost::asio;
namespace hts = protocol::host_to_server;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Throughout: values handed to a co_await are named locals, never temporaries
// of the same full expression; GCC 12 destroys such temporaries twice.

auto log() { return lw::logger("ostrane_host"); }

// Server messages read but not yet handled. Past the limit the reader waits
// for the session to catch up, and the socket's own flow control holds the rest
// on the server's side (which has a limit of its own).
class ReadBacklog {
 public:
  explicit ReadBacklog(asio::any_io_executor ex) : drained_(ex) {}

  void added(std::size_t n) { bytes_ += n; }
  void taken(std::size_t n) {
    bytes_ -= std::min(n, bytes_);
    drained_.cancel();
  }
  // The session is over: a waiting reader ends.
  void close() {
    closed_ = true;
    drained_.cancel();
  }
  // Both sides run on the session's strand, so plain counts will do. False
  // once the session is over.
  asio::awaitable<bool> wait_for_room() {
    while (bytes_ > kServerBacklogLimit && !closed_) {
      drained_.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await drained_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;  // cancelled: something was taken, or the session is over
    }
    co_return !closed_;
  }

 private:
  std::size_t bytes_ = 0;
  bool closed_ = false;
  asio::steady_timer drained_;
};

// Reads server messages into a channel so that the session can wait on them
// together with its other sources; a websocket read cannot be cancelled
// without losing the connection.
asio::awaitable<void> read_server(std::shared_ptr<WsClient> ws, lw::Sender<WsMessage> tx,
                                  std::shared_ptr<ReadBacklog> backlog) {
  for (;;) {
    if (!co_await backlog->wait_for_room()) co_return;
    WsMessage msg = co_await ws->read();
    bool last = msg.kind == WsMessage::Kind::Close || msg.kind == WsMessage::Kind::End ||
                msg.kind == WsMessage::Kind::Error;
    backlog->added(msg.data.size());
    if (!tx.send(std::move(msg)) || last) co_return;
  }
}

std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

// What a round decided: go on, or end the session with a reason.
using Outcome = std::optional<std::string>;

class Session {
 public:
  Session(std::shared_ptr<WsClient> ws, HostSession& host, screen::OutgoingReceiver& outgoing,
          CommandReceiver& commands, SessionTiming timing, asio::any_io_executor ex)
      : ws_(std::move(ws)), host_(host), outgoing_(outgoing), commands_(commands), timing_(timing),
        timer_(ex) {}
  ~Session() {  // ends the reader too, also when the task is cancelled
    ws_->abort();
    if (backlog_) backlog_->close();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<SessionEnd> run() {
    auto [tx, rx] = lw::channel<WsMessage>();
    server_ = std::move(rx);
    auto ex = co_await asio::this_coro::executor;
    backlog_ = std::make_shared<ReadBacklog>(ex);
    asio::co_spawn(ex, read_server(ws_, std::move(tx), backlog_), asio::detached);

    auto serving = serve();
    auto watching = watch_sends();
    auto ended = co_await (std::move(serving) || std::move(watching));
    ws_->abort();  // also ends the reader
    std::string reason;
    if (stalled_) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timing_.send_timeout);
      reason = "the server stopped reading (a send waited " + std::to_string(secs.count()) + " s)";
    } else if (ended.index() == 0) {
      reason = std::move(std::get<0>(ended));
    }
    co_return SessionEnd{std::move(reason), registered_, retry_after_};
  }

 private:
  enum Source { kOutgoing, kServer, kCommands, kTick, kSourceCount };

  // Register, then rounds until one ends the session; why it ended.
  asio::awaitable<std::string> serve() {
    Outcome reason = co_await register_host();
    next_tick_ = std::chrono::steady_clock::now();  // the first keep-alive is due at once
    while (!reason) reason = co_await round();
    co_return std::move(*reason);
  }

  // Runs beside the rounds, whatever they wait on: a send that has waited the
  // send time-out drops the connection, which ends that send, and the session
  // with it. Cancelled (the rounds ended, or the whole task), it drops the
  // connection too, so that no send outlives the session.
  asio::awaitable<void> watch_sends() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (sending_since_ && now - *sending_since_ >= timing_.send_timeout) {
        stalled_ = true;
        ws_->abort();
        co_return;
      }
      timer.expires_at((sending_since_ ? *sending_since_ : now) + timing_.send_timeout);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        ws_->abort();
        throw boost::system::system_error(ec);
      }
    }
  }

  // Every send to the server goes through here, so that the watch sees it.
  asio::awaitable<Result<void>> write(WsMessage::Kind kind, std::string_view bytes) {
    sending_since_ = std::chrono::steady_clock::now();
    auto sent = co_await ws_->send(kind, bytes);
    sending_since_.reset();
    co_return sent;
  }

  asio::awaitable<Outcome> register_host() {
    hts::Register reg;
    {
      std::lock_guard lock(host_.config->mu);
      const HostConfig& c = host_.config->value;
      reg = hts::Register{c.id, c.key, c.name, os_text(), std::string(kAgentVersion)};
    }
    co_return co_await send(reg);
  }

  // Handles the first ready source, starting at a random one so that none starves.
  asio::awaitable<Outcome> round() {
    for (;;) {
      std::size_t start = random_start(kSourceCount);
      for (std::size_t i = 0; i < kSourceCount; ++i) {
        switch (static_cast<Source>((start + i) % kSourceCount)) {
          case kOutgoing: {
            lw::RecvStatus st;
            if (auto item = outgoing_.try_recv(&st)) co_return co_await on_outgoing(std::move(*item));
            if (st == lw::RecvStatus::Closed) co_return "internal channel closed";
            break;
          }
          case kServer:
            if (auto msg = server_.try_recv()) {
              backlog_->taken(msg->data.size());
              co_return co_await on_server(std::move(*msg));
            }
            break;
          case kCommands:
            if (commands_open_) {
              lw::RecvStatus st;
              if (auto cmd = commands_.try_recv(&st)) co_return co_await on_command(std::move(*cmd));
              if (st == lw::RecvStatus::Closed) commands_open_ = false;  // go on with the others
            }
            break;
          case kTick:
            if (std::chrono::steady_clock::now() >= next_tick_) {
              next_tick_ += timing_.keep_alive;  // missed ticks follow one after another
              co_return co_await on_tick();
            }
            break;
          default:
            break;
        }
      }
      co_await wait_any();
    }
  }

  asio::awaitable<void> wait_any() {
    constexpr auto use = asio::use_awaitable;
    timer_.expires_at(next_tick_);
    try {
      if (commands_open_) {
        co_await (lw::async_wait_ready(outgoing_, use) || lw::async_wait_ready(server_, use) ||
                  lw::async_wait_ready(commands_, use) || timer_.async_wait(use));
      } else {
        co_await (lw::async_wait_ready(outgoing_, use) || lw::async_wait_ready(server_, use) ||
                  timer_.async_wait(use));
      }
    } catch (const std::exception&) {  // system_error, or multiple_exceptions when all were cancelled
      // The losers of the race are cancelled; only a cancellation of the
      // session itself goes further.
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }

  asio::awaitable<Outcome> send(const protocol::HostToServer& msg) {
    const std::string text = protocol::encode(msg);
    auto sent = co_await write(WsMessage::Kind::Text, text);
    if (!sent) co_return sent.error();
    if (const auto* reject = std::get_if<hts::Reject>(&msg)) host_.verdicts.sent(reject->sid, pings_);
    co_return std::nullopt;
  }

  // What earlier connections did not confirm, in the form the server tells
  // apart from this connection's own verdicts.
  asio::awaitable<Outcome> send_owed() {
    const auto owed = host_.verdicts.owed_to_send(pings_);
    for (const auto& one : owed) {
      const std::string text = protocol::encode(protocol::HostOwed{one});
      auto sent = co_await write(WsMessage::Kind::Text, text);
      if (!sent) co_return sent.error();
    }
    co_return std::nullopt;
  }

  asio::awaitable<Outcome> send_all(const Replies& replies) {
    for (const auto& reply : replies) {
      if (auto end = co_await send(reply)) co_return end;
    }
    co_return std::nullopt;
  }

  asio::awaitable<Outcome> on_outgoing(screen::OutgoingItem item) {
    if (!host_.active_sids->contains(item.sid)) co_return std::nullopt;
    Result<void> sent;
    switch (item.kind) {
      case screen::OutgoingItem::Kind::Frame: {
        // The one place a frame gets its viewer's sid.
        if (item.frame.size() < protocol::kSidPrefixSize) co_return std::nullopt;
        protocol::write_sid_prefix(item.sid, std::span<std::uint8_t, protocol::kSidPrefixSize>(
                                                 item.frame.data(), protocol::kSidPrefixSize));
        const std::string_view bytes(reinterpret_cast<const char*>(item.frame.data()), item.frame.size());
        sent = co_await write(WsMessage::Kind::Binary, bytes);
        if (sent && log_->should_log(spdlog::level::trace)) {
          log_->trace("frame sid={} seq={} sent={:.3f}", item.sid, item.seq, screen::wall_ms_now());
        }
        break;
      }
      case screen::OutgoingItem::Kind::Event: {
        // The one place a host event gets its to_viewer envelope.
        const protocol::HostToServer msg = hts::ToViewer{item.sid, std::move(item.event)};
        const std::string text = protocol::encode(msg);
        sent = co_await write(WsMessage::Kind::Text, text);
        break;
      }
      case screen::OutgoingItem::Kind::End: {
        // The screen module cannot serve this viewer: the server passes the
        // reason on, and the session ends here as if the host had ended it.
        const protocol::HostToServer close = hts::Close{item.sid, std::move(item.reason)};
        const std::string text = protocol::encode(close);
        sent = co_await write(WsMessage::Kind::Text, text);
        end_viewer_session(host_, item.sid);
        break;
      }
    }
    if (!sent) co_return sent.error();
    co_return std::nullopt;
  }

  asio::awaitable<Outcome> on_server(WsMessage msg) {
    switch (msg.kind) {
      case WsMessage::Kind::Close:
        co_return "server closed connection";
      case WsMessage::Kind::End:
        co_return "connection closed";
      case WsMessage::Kind::Error:
        co_return msg.data;
      case WsMessage::Kind::Binary:
        co_return std::nullopt;
      case WsMessage::Kind::Text:
        break;
    }
    auto decoded = protocol::decode_server_to_host(msg.data);
    if (!decoded) {
      log()->warn("bad server message: {}", decoded.error());
      co_return std::nullopt;
    }
    if (std::holds_alternative<protocol::server_to_host::Pong>(*decoded)) {
      unanswered_since_.reset();
      host_.verdicts.answered(++pongs_);
    }
    const bool greeting = std::holds_alternative<protocol::server_to_host::Registered>(*decoded);
    if (const auto* registered = std::get_if<protocol::server_to_host::Registered>(&*decoded)) {
      // A server gives digits only; anything else is never shown, saved or sent again.
      if (!protocol::is_host_id(registered->id)) {
        const std::string shown = lw::printable(lw::utf8::truncate_chars(registered->id, kIdShownChars));
        log()->warn("the server gave the id {}", shown);
        co_return std::string(kNotAnId);
      }
      registered_ = true;
    }
    // The server refused the registration and closes the connection next.
    if (const auto* refusal = std::get_if<protocol::server_to_host::Error>(&*decoded); refusal && !registered_) {
      if (refusal->retry_after) {
        retry_after_ = std::min(std::chrono::seconds(*refusal->retry_after), kLongestRetryAfter);
      }
      co_return lw::utf8::truncate_chars(refusal->message, kRefusalMaxChars);
    }
    const Replies replies = handle_server_message(host_, std::move(*decoded));
    if (auto end = co_await send_all(replies)) co_return end;
    if (greeting) co_return co_await send_owed();
    co_return std::nullopt;
  }

  asio::awaitable<Outcome> on_command(HostCommand cmd) {
    if (const auto* all = std::get_if<command::DisconnectAll>(&cmd)) {
      // Taken before the first send, so that no answer to a prompt comes between.
      auto waiting = all->waiting_too ? std::exchange(host_.pending_approvals, {})
                                      : decltype(host_.pending_approvals){};
      const auto sids = host_.active_sids->snapshot();
      for (std::uint32_t sid : sids) {
        const protocol::HostToServer close = hts::Close{sid, std::string(kHostEndedSession)};
        co_await send(close);  // a failure shows up later
        end_viewer_session(host_, sid);
      }
      for (const auto& [sid, approval] : waiting) {
        host_.status.send(status::SessionEnded{sid});  // its prompt is over
        const protocol::HostToServer refusal = verdict(host_, sid, kRejectSignInChanged);
        co_await send(refusal);
      }
      co_return std::nullopt;
    }
    if (std::holds_alternative<command::Reconnect>(cmd)) {
      co_await ws_->close();
      co_return std::string(kReconnectingReason);
    }
    const auto& respond = std::get<command::Respond>(cmd);
    const Replies replies = answer_approval(host_, respond.sid, respond.accept);
    co_return co_await send_all(replies);
  }

  asio::awaitable<Outcome> on_tick() {
    // A half-open connection never fails a send; only the missing pongs show it.
    if (co_await server_silent()) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(timing_.reply_timeout);
      co_return "the server stopped answering (no reply for " + std::to_string(secs.count()) + " s)";
    }
    const Replies expired = expire_pending_approvals(host_);
    for (const auto& reject : expired) co_await send(reject);  // a failure shows up at the ping
    if (!unanswered_since_) unanswered_since_ = std::chrono::steady_clock::now();
    const protocol::HostToServer ping = hts::Ping{};
    auto end = co_await send(ping);
    if (!end) ++pings_;
    co_return end;
  }

  // True when a ping has gone unanswered for the reply time-out and nothing
  // from the server waits to be handled. Ticks missed while the task was busy
  // come back to back, so the pong may have arrived without being read yet:
  // the reader gets its turn before the verdict.
  asio::awaitable<bool> server_silent() {
    if (!unanswered_since_ || std::chrono::steady_clock::now() - *unanswered_since_ < timing_.reply_timeout)
      co_return false;
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    co_return server_.size() == 0;
  }

  std::shared_ptr<WsClient> ws_;
  std::shared_ptr<spdlog::logger> log_ = log();
  HostSession& host_;
  screen::OutgoingReceiver& outgoing_;
  CommandReceiver& commands_;
  SessionTiming timing_;
  asio::steady_timer timer_;
  lw::Receiver<WsMessage> server_;
  std::shared_ptr<ReadBacklog> backlog_;
  std::chrono::steady_clock::time_point next_tick_{};
  bool commands_open_ = true;
  bool registered_ = false;  // the server has answered the register with "registered"
  // Pings sent and pongs read on this connection: the server answers each in
  // turn, once it has handled what came before it.
  std::uint64_t pings_ = 0;
  std::uint64_t pongs_ = 0;
  std::optional<std::chrono::seconds> retry_after_;  // said with a refusal of the registration
  // When the oldest ping still without a pong was sent.
  std::optional<std::chrono::steady_clock::time_point> unanswered_since_;
  // When the send under way began; none while nothing is being sent.
  std::optional<std::chrono::steady_clock::time_point> sending_since_;
  bool stalled_ = false;  // a send waited too long, and the connection was dropped
};

}  // namespace

asio::awaitable<SessionEnd> host_session_loop(std::shared_ptr<WsClient> ws, HostSession& session,
                                              screen::OutgoingReceiver& outgoing, CommandReceiver& commands,
                                              SessionTiming timing) {
  Session s(std::move(ws), session, outgoing, commands, timing, co_await asio::this_coro::executor);
  co_return co_await s.run();
}

}  // namespace lw::host
