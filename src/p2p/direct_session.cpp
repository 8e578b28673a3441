#include "p2p/direct_session.h"

#include <memory>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "p2p/chunking.h"
#include "protocol/codec.h"

namespace lw::p2p {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> log() { return lw::logger("ostrane_host::p2p"); }

// Runs `fn` on the pool for blocking work and resumes on the caller's strand.
// Not a coroutine itself: its own frame, torn down with the session when the
// host stopped during the work, freed its copy of `fn` a second time.
template <class Fn>
auto on_blocking(asio::any_io_executor pool, Fn fn) -> asio::awaitable<decltype(fn())> {
  return asio::co_spawn(
      pool, [fn = std::move(fn)]() mutable -> asio::awaitable<decltype(fn())> { co_return fn(); }, asio::use_awaitable);
}

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng() & 1;
}

struct BridgeState {
  BridgeState(const ChannelTarget& target, std::string far_end, const DirectSessionServices& services,
              SlotLease& slot, Clock::time_point opened)
      : sign_in(target.host_id, services.sign_in, services.confirmation_wait, target.direct_token, std::move(far_end)),
        slot(slot),
        evicted(slot.evicted()),
        challenge_due(opened + services.challenge_wait),
        proof_wait(services.proof_wait) {}
  bool stop = false;
  int finished = 0;
  ChannelSignIn sign_in;
  SlotLease& slot;
  std::stop_token evicted;
  Clock::time_point challenge_due;
  std::chrono::milliseconds proof_wait;
  std::optional<Clock::time_point> proof_due;
  bool proved = false;

  // After each step of the sign-in: the proof's time runs from the challenge,
  // from when it is the far end's turn again, and a proved window is held for good.
  void note_progress() {
    if (!proof_due && sign_in.challenged()) {
      const auto now = Clock::now();
      proof_due = now + proof_wait;
      slot.their_turn(now);
    }
    if (!proved && sign_in.signed_in()) {
      proved = true;
      slot.proved();
    }
  }
  // When a channel that has proved nothing is to end; none once it proved.
  std::optional<Clock::time_point> unproven_until() const {
    if (proved) return std::nullopt;
    return proof_due ? *proof_due : challenge_due;
  }
};

// A message the channel refused ends the bridge, and says why.
void log_refused(const Result<void>& sent) {
  log()->warn("p2p: a message to the partner could not be sent; ending the session: {}", sent.error());
}

// The channel's first text, or nothing when it closes, its connection fails,
// its slot goes to a newcomer or `deadline` passes first. Binary messages
// before it mean nothing here.
asio::awaitable<std::optional<std::string>> first_text(WebRtcPeer& peer, DataChannel& channel,
                                                      Clock::time_point deadline, std::stop_token evicted) {
  for (;;) {
    if (auto e = channel.poll_event()) {
      if (e->kind == ChannelEvent::Kind::Text) co_return std::move(e->data);
      if (e->kind == ChannelEvent::Kind::Closed) co_return std::nullopt;
      continue;
    }
    if (peer.failure_raised() || evicted.stop_requested() || Clock::now() >= deadline) co_return std::nullopt;
    co_await channel.changes().wait_until(deadline);
  }
}

// Wakes the session's waits, on its strand, when its slot goes to a newcomer.
std::stop_callback<std::function<void()>> wake_on_eviction(const SlotLease& slot, asio::any_io_executor strand,
                                                          std::weak_ptr<WebRtcPeer> peer) {
  return std::stop_callback<std::function<void()>>(slot.evicted(), [strand, peer] {
    asio::post(strand, [peer] {
      if (auto p = peer.lock()) p->changes().notify();
    });
  });
}

asio::awaitable<void> server_to_viewer(std::shared_ptr<host::WsClient> ws, DataChannel& channel,
                                       std::shared_ptr<BridgeState> state) {
  std::uint32_t msg_id = 0;
  std::string piece;
  piece.reserve(kMaxChunkSize);
  while (!state->stop) {
    host::WsMessage m = co_await ws->read();
    if (state->stop) break;
    if (m.kind == host::WsMessage::Kind::Text) {
      state->sign_in.from_server(m.data);
      state->note_progress();
      // A text larger than one channel message goes out in pieces.
      if (auto sent = co_await channel.send_text(m.data); !sent) {
        if (!state->stop) log_refused(sent);
        break;
      }
    } else if (m.kind == host::WsMessage::Kind::Binary) {
      msg_id = next_binary_msg_id(msg_id);
      auto count = chunk_count(m.data.size());
      if (!count) continue;  // larger than a message can be counted in pieces: never sent by the server
      Result<void> sent;
      for (std::uint16_t index = 0; sent && index < *count && !state->stop; ++index) {
        write_chunk(piece, ChunkHeader{msg_id, index, *count}, chunk_payload(m.data, index));
        sent = co_await channel.send_binary(piece);
      }
      if (!sent) {
        if (!state->stop) log_refused(sent);
        break;
      }
    } else {
      break;  // Close, End or Error
    }
  }
}

// Hands one step of the sign-in on: this end's answer to the viewer, then the
// text for the server (also when the channel ends after it). False once the
// bridge is to end.
asio::awaitable<bool> take_step(ChannelSignIn::Step step, host::WsClient& ws, DataChannel& channel,
                                BridgeState& state) {
  bool go_on = !step.end;
  if (step.to_viewer) {
    if (auto sent = co_await channel.send_text(*step.to_viewer); !sent) {
      if (!state.stop) log_refused(sent);
      go_on = false;
    }
  }
  if (step.to_server && !co_await ws.send(host::WsMessage::Kind::Text, std::move(*step.to_server))) co_return false;
  co_return go_on;
}

asio::awaitable<void> viewer_to_server(std::shared_ptr<host::WsClient> ws, WebRtcPeer& peer, DataChannel& channel,
                                       std::shared_ptr<BridgeState> state) {
  while (!state->stop) {
    auto e = channel.poll_event();
    if (!e) {
      auto wake = Clock::now() + std::chrono::seconds(60);
      const auto until = state->unproven_until();
      if (state->evicted.stop_requested() || (until && Clock::now() >= *until)) {
        // What has proved nothing is not held longer, nor in a newcomer's place.
        log()->debug("p2p: a channel that proved nothing {}; ending it",
                     state->evicted.stop_requested() ? "made room for a newer one" : "in time");
        if (auto failed = state->sign_in.give_up()) (void)co_await ws->send(host::WsMessage::Kind::Text, std::move(*failed));
        co_await ws->close();
        break;
      }
      if (until) wake = std::min(wake, *until);
      if (auto due = state->sign_in.confirmation_due()) {
        if (Clock::now() >= *due) {
          // The window never confirmed: the host counts a wrong password.
          if (auto failed = state->sign_in.give_up()) (void)co_await ws->send(host::WsMessage::Kind::Text, std::move(*failed));
          continue;
        }
        wake = std::min(wake, *due);
      }
      co_await channel.changes().wait_until(wake);
      continue;
    }
    if (e->kind == ChannelEvent::Kind::Closed) {
      if (auto failed = state->sign_in.give_up()) (void)co_await ws->send(host::WsMessage::Kind::Text, std::move(*failed));
      co_await ws->close();
      break;
    }
    if (e->kind == ChannelEvent::Kind::Text) {  // also a text that came in pieces
      auto step = state->sign_in.from_viewer(std::move(e->data), peer.verified_certificates(), Clock::now());
      state->note_progress();
      if (!co_await take_step(std::move(step), *ws, channel, *state)) {
        if (auto failed = state->sign_in.give_up()) (void)co_await ws->send(host::WsMessage::Kind::Text, std::move(*failed));
        co_await ws->close();
        break;
      }
    }
    // Any other binary message from the viewer has no meaning here: dropped.
  }
}

}  // namespace

asio::awaitable<Result<void>> bridge_channel(WebRtcPeer& peer, DataChannel& channel, ChannelTarget target,
                                             std::string far_end, const DirectSessionServices& services,
                                             SlotLease& slot, Clock::time_point opened) {
  auto state = std::make_shared<BridgeState>(target, std::move(far_end), services, slot, opened);
  // The first text decides whether the server is contacted at all: a channel
  // leads to this host only.
  auto first = co_await first_text(peer, channel, state->challenge_due, state->evicted);
  if (!first) co_return Result<void>{};
  auto step = state->sign_in.from_viewer(std::move(*first), peer.verified_certificates(), Clock::now());
  if (!step.to_server) {
    log()->info("p2p: a channel whose first message was no connect for this host was refused");
    if (step.to_viewer) (void)co_await channel.send_text(*step.to_viewer);
    channel.close();
    co_return Result<void>{};
  }
  slot.our_turn();  // until the server's challenge comes

  auto connected = co_await host::ws_connect(target.viewer_address, services.ws_options);
  if (!connected) co_return fail("local server: " + connected.error());
  std::shared_ptr<host::WsClient> ws = *connected;
  if (!co_await ws->send(host::WsMessage::Kind::Text, std::move(*step.to_server))) {
    co_await ws->close();
    co_return Result<void>{};
  }
  auto ex = co_await asio::this_coro::executor;
  StrandChanges& changes = peer.changes();
  auto finished = [state, &changes](std::exception_ptr) {
    ++state->finished;
    state->stop = true;
    changes.notify();
  };
  asio::co_spawn(ex, server_to_viewer(ws, channel, state), finished);
  asio::co_spawn(ex, viewer_to_server(ws, peer, channel, state), finished);
  bool aborted = false;
  while (state->finished < 2) {
    if (peer.failure_raised()) state->stop = true;
    if (state->stop && !aborted) {
      // The other direction may sit in a read: dropping the connection ends it.
      aborted = true;
      ws->abort();
      changes.notify();
    }
    co_await changes.wait_until(Clock::now() + std::chrono::seconds(60));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> p2p_session(Envelope offer, ChannelTarget target, const DirectSessionServices& services,
                                          SlotLease slot) {
  auto strand = co_await asio::this_coro::executor;

  PeerOptions options;
  options.local_addresses = services.local_addresses;
  options.send_stall_limit = services.send_stall_limit;
  options.liveness = services.liveness;
  // Our checks of the viewer's candidates are done at once, but the viewer
  // nominates a pair only once our answer has reached it, after our gathering
  // and the answer's way: ICE waits for that as long as it can, and this
  // session's own deadline ends a negotiation that never came.
  options.nomination_wait = std::chrono::minutes(1);
  try {
    options.ice_servers = co_await on_blocking(services.blocking, services.ice_servers);
  } catch (const std::exception& e) {  // the lookup's task itself failed
    log()->warn("TURN lookup task failed; trying direct ICE only: {}", e.what());
    if (services.stun_servers) options.ice_servers = services.stun_servers();
  }

  auto created = WebRtcPeer::create(strand, std::move(options));
  if (!created) co_return std::move(created).take_error();
  std::shared_ptr<WebRtcPeer> peer = *created;

  auto local = co_await peer->answer(std::move(offer.sdp), services.gather_limit);
  if (!local) {
    slot.release();
    co_await peer->close();
    co_return std::move(local).take_error();
  }

  Envelope answer{"answer", "", std::move(*local), services.relay_url ? services.relay_url() : std::string()};
  const std::string payload = encode_signal_payload(answer);
  const std::string topic = offer.reply;
  auto posted = co_await on_blocking(services.blocking, [&] { return services.post_signal(topic, payload); });
  if (!posted) {
    slot.release();
    co_await peer->close();
    co_return std::move(posted).take_error();
  }

  // The race: the viewer's channel, a failed connection, the time limit, or
  // a newer offer that takes the slot once the grace is over.
  slot.answered(Clock::now());
  const auto wake = wake_on_eviction(slot, strand, peer);
  const auto deadline = Clock::now() + services.channel_limit;
  std::shared_ptr<DataChannel> channel;
  for (;;) {
    bool channel_first = coin();
    if (channel_first && (channel = peer->take_channel())) break;
    if (peer->failure_raised()) {
      slot.release();
      co_await peer->close();
      co_return fail("direct connection failed");
    }
    if (!channel_first && (channel = peer->take_channel())) break;
    if (peer->channels_gone()) co_return fail("no data channel");  // the connection is simply dropped
    if (slot.evicted().stop_requested()) {
      // Under a flood of offers, as often as every few seconds a slot: not
      // worth a warning each.
      log()->debug("p2p: a negotiation that had not opened made room for a newer offer");
      co_await peer->close();
      co_return Result<void>{};
    }
    if (Clock::now() >= deadline) {
      slot.release();
      co_await peer->close();
      co_return fail("partner never connected (network blocks direct connections)");
    }
    co_await peer->changes().wait_until(deadline);
  }
  log()->info("p2p: partner connected directly");

  // Before the channel holds anything: one far end opens only so many a
  // minute, and what has proved nothing has a cap of its own.
  const auto opened = Clock::now();
  std::string far_end = peer->far_end_address().value_or("");
  if (services.far_ends && !services.far_ends->take(far_end)) {
    log()->info("p2p: a channel was refused: its far end opened its minute's channels");
    slot.release();
    // Named, not a temporary of the co_await: GCC 12 frees such a one twice.
    const std::string refusal =
        protocol::encode(protocol::ServerToViewer{protocol::server_to_viewer::Error{std::string(kTooManyChannels)}});
    (void)co_await channel->send_text(refusal);
    channel->close();
    co_await peer->close();
    co_return Result<void>{};
  }
  // A burst of viewers signs in within the grace; strangers' channels make
  // room once theirs is over.
  for (const auto until = opened + slot.grace(); !slot.opened(Clock::now());) {
    if (Clock::now() >= until || peer->failure_raised() || slot.evicted().stop_requested()) {
      log()->info("p2p: a channel was refused: as many that proved nothing are open already");
      slot.release();
      channel->close();
      co_await peer->close();
      co_return Result<void>{};
    }
    co_await peer->changes().wait_until(std::min(until, Clock::now() + std::chrono::milliseconds(100)));
  }

  auto bridged = co_await bridge_channel(*peer, *channel, std::move(target), std::move(far_end), services, slot, opened);
  if (peer->failure_raised()) log()->info("p2p: the partner is gone (connection {})", connection_state_name(peer->state()));
  channel->close();
  co_await peer->close();
  co_return bridged;
}

}  // namespace lw::p2p
