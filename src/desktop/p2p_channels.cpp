#include "desktop/p2p_channels.h"

#include <atomic>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.h"
#include "core/stop_scope.h"
#include "desktop/json_out.h"
#include "p2p/base64.h"
#include "p2p/chunking.h"
#include "p2p/webrtc_peer.h"

namespace lw::desktop {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct P2pChannels::Open {
  std::string window;
  std::uint64_t handle = 0;
  asio::any_io_executor strand;
  std::shared_ptr<p2p::WebRtcPeer> peer;
  std::shared_ptr<p2p::DataChannel> channel;
  std::atomic<bool> stop{false};
  std::uint32_t next_msg_id = 1;  // strand only
};

namespace {

constexpr std::string_view kNoChannel = "No such direct connection.";
constexpr std::string_view kWindowClosed = "This window is closed.";
constexpr std::string_view kOpenStopped = "The direct connection was not opened: the window or the program is closing.";

// [{urls: text or [text], username?, credential?}] as the pages' ICE lists are.
std::vector<p2p::IceServer> ice_servers_of(const json& list) {
  std::vector<p2p::IceServer> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    p2p::IceServer s;
    const auto urls = e.find("urls");
    if (urls != e.end() && urls->is_string()) s.urls.push_back(urls->get<std::string>());
    if (urls != e.end() && urls->is_array())
      for (const auto& u : *urls)
        if (u.is_string()) s.urls.push_back(u.get<std::string>());
    if (auto u = e.find("username"); u != e.end() && u->is_string()) s.username = u->get<std::string>();
    if (auto c = e.find("credential"); c != e.end() && c->is_string()) s.credential = c->get<std::string>();
    if (!s.urls.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Closes a failed attempt's connection on the channels' thread without waiting
// for it: the page has its answer (and falls back) at once, also while the
// stack's teardown takes long or does not end.
void retire_peer(asio::any_io_executor strand, std::shared_ptr<p2p::WebRtcPeer> peer) {
  asio::co_spawn(strand, [peer]() -> asio::awaitable<void> { co_await peer->close(); }, asio::detached);
}

}  // namespace

P2pChannels::P2pChannels(P2pChannelServices services)
    : services_(std::move(services)), work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

P2pChannels::~P2pChannels() {
  close_all();
  work_.reset();
  thread_.join();
}

void P2pChannels::close_all() {
  std::map<std::uint64_t, std::shared_ptr<Open>> all;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    all.swap(open_);
    held_.clear();
  }
  ending_.request_stop();
  for (auto& [handle, c] : all) shut(c);
}

Result<OpenedChannel> P2pChannels::open(const std::string& window, const std::string& id, const std::string& attempt) {
  {
    std::lock_guard lock(mu_);
    if (ended_ || closed_windows_.contains(window)) return fail(std::string(kWindowClosed));
    if (held_[window] >= kMaxChannelsPerWindow) return fail("Too many direct connections in this window.");
    ++held_[window];
  }
  auto release = [this, &window] {
    std::lock_guard lock(mu_);
    drop_hold(window);
  };
  // Its waits end when the caller gives up or every channel closes; the
  // services' blocking requests below see it as their thread's stop.
  std::stop_source cancel;
  std::stop_callback caller_gave_up(current_stop_token(), [&cancel] { cancel.request_stop(); });
  std::stop_callback all_closed(ending_.get_token(), [&cancel] { cancel.request_stop(); });
  const StopScope scope(cancel.get_token());
  // Begun first: while the offer is made, its reply topic's subscription finds
  // out whether the topic service can be reached at all.
  auto signal = services_.begin_signal();
  // Gathering ends early when the caller gives up or the service is unreachable.
  std::stop_source give_up;
  std::stop_callback cancelled(cancel.get_token(), [&give_up] { give_up.request_stop(); });
  std::stop_callback unreachable(signal->unreachable(), [&give_up] { give_up.request_stop(); });
  auto ice = services_.ice_servers();
  if (!ice) {
    release();
    return std::move(ice).take_error();
  }
  p2p::PeerOptions options;
  options.ice_servers = ice_servers_of(*ice);
  auto strand = asio::make_strand(io_);

  using Offered = Result<std::pair<std::shared_ptr<p2p::WebRtcPeer>, std::string>>;
  // (optional: what a future carries must be default-constructible)
  Offered offered = *asio::co_spawn(strand, [strand, options, gather_limit = services_.gather_limit,
                                            give_up = give_up.get_token()]() -> asio::awaitable<std::optional<Offered>> {
    auto peer = p2p::WebRtcPeer::create(strand, options);
    if (!peer) co_return Offered(std::move(peer).take_error());
    auto sdp = co_await (*peer)->offer("tq", gather_limit, give_up);
    if (!sdp) {
      retire_peer(strand, *peer);
      co_return Offered(std::move(sdp).take_error());
    }
    co_return Offered(std::pair{*peer, *sdp});
  }, asio::use_future).get();
  if (!offered) {
    release();
    if (cancel.stop_requested()) return fail(std::string(kOpenStopped));
    if (signal->unreachable().stop_requested()) return fail(signal->unreachable_error());
    return std::move(offered).take_error();
  }
  auto peer = offered->first;

  auto answer = cancel.stop_requested() ? Result<p2p::SignalAnswer>(fail(std::string(kOpenStopped)))
                                        : signal->exchange(id, offered->second);
  if (!answer) {
    retire_peer(strand, peer);
    release();
    if (cancel.stop_requested()) return fail(std::string(kOpenStopped));
    return std::move(answer).take_error();
  }
  services_.emit(window, "p2p-answered", json_text(json{{"attempt", attempt}}));
  const auto deadline = Clock::now() + services_.open_limit;
  using Opened = Result<std::pair<std::shared_ptr<p2p::DataChannel>, p2p::VerifiedCertificates>>;
  Opened opened = *asio::co_spawn(strand, [peer, sdp = answer->sdp, deadline,
                                           stop = cancel.get_token()]() -> asio::awaitable<std::optional<Opened>> {
    auto accepted = co_await peer->accept_answer(sdp);
    if (!accepted) co_return Opened(std::move(accepted).take_error());
    auto channel = peer->take_channel();
    if (!channel) co_return Opened(fail("Could not open a direct connection (the network blocks it)."));
    // A stop wakes the wait below on this strand.
    auto strand = co_await asio::this_coro::executor;
    std::stop_callback wake(stop, [strand, peer] { asio::post(strand, [peer] { peer->changes().notify(); }); });
    while (!channel->is_open() && !channel->is_closed() && !stop.stop_requested() && Clock::now() < deadline)
      co_await channel->changes().wait_until(deadline);
    if (stop.stop_requested()) co_return Opened(fail(std::string(kOpenStopped)));
    if (!channel->is_open()) co_return Opened(fail("Could not open a direct connection (the network blocks it)."));
    // Known once the channel is open; without them the page could not prove itself here.
    const auto& certificates = peer->verified_certificates();
    if (!certificates) co_return Opened(fail("The direct connection could not be verified."));
    co_return Opened(std::pair{channel, *certificates});
  }, asio::use_future).get();
  if (!opened) {
    retire_peer(strand, peer);
    release();
    return std::move(opened).take_error();
  }

  auto c = std::make_shared<Open>();
  c->window = window;
  c->strand = strand;
  c->peer = peer;
  c->channel = opened->first;
  {
    std::lock_guard lock(mu_);
    if (!ended_ && !closed_windows_.contains(window)) {
      c->handle = next_handle_++;
      open_[c->handle] = c;
    }
  }
  if (c->handle == 0) {  // its window closed meanwhile
    retire_peer(strand, peer);
    release();
    return fail(std::string(kWindowClosed));
  }

  // Passes what the channel delivers to the window until it closes.
  asio::co_spawn(strand, [this, c]() -> asio::awaitable<void> {
    p2p::ChunkReassembler reassembler;
    std::string reason;  // a channel the host closed: no reason, the session just ends
    for (;;) {
      if (c->stop) co_return;  // closed by its window: no event
      auto e = c->channel->poll_event();
      if (!e) {
        if (c->peer->failure_raised()) {
          reason = "Direct connection failed.";
          break;
        }
        // Every event of the channel and its connection, and shut(), notify.
        co_await c->channel->changes().wait_until(Clock::now() + std::chrono::hours(1));
        continue;
      }
      if (e->kind == p2p::ChannelEvent::Kind::Closed) break;
      if (e->kind == p2p::ChannelEvent::Kind::Text) {
        services_.emit(c->window, "p2p-message", json_text(json{{"handle", c->handle}, {"text", e->data}}));
      } else if (auto whole = reassembler.accept(e->data)) {
        services_.emit(c->window, "p2p-message",
                       json_text(json{{"handle", c->handle}, {"binary", p2p::base64_encode(*whole)}}));
      }
    }
    forget(c->handle);
    services_.emit(c->window, "p2p-closed", json_text(json{{"handle", c->handle}, {"reason", reason}}));
    c->channel->close();
    co_await c->peer->close();
  }, asio::detached);
  return OpenedChannel{c->handle, std::move(opened->second.local), std::move(opened->second.remote)};
}

std::shared_ptr<P2pChannels::Open> P2pChannels::owned(const std::string& window, std::uint64_t handle) {
  std::lock_guard lock(mu_);
  auto it = open_.find(handle);
  if (it == open_.end() || it->second->window != window) return nullptr;
  return it->second;
}

Result<void> P2pChannels::send_text(const std::string& window, std::uint64_t handle, std::string text) {
  auto c = owned(window, handle);
  if (!c) return fail(std::string(kNoChannel));
  return *asio::co_spawn(c->strand, [c, text = std::move(text)]() -> asio::awaitable<std::optional<Result<void>>> {
    co_return co_await c->channel->send_text(text);
  }, asio::use_future).get();
}

Result<void> P2pChannels::send_binary(const std::string& window, std::uint64_t handle, std::string bytes) {
  auto c = owned(window, handle);
  if (!c) return fail(std::string(kNoChannel));
  return *asio::co_spawn(c->strand, [c, bytes = std::move(bytes)]() -> asio::awaitable<std::optional<Result<void>>> {
    auto pieces = p2p::split_into_chunks(c->next_msg_id++, bytes);
    if (!pieces) co_return Result<void>(fail("The message is too large."));
    for (const auto& piece : *pieces) {
      auto sent = co_await c->channel->send_binary(piece);
      if (!sent) co_return sent;
    }
    co_return Result<void>{};
  }, asio::use_future).get();
}

Result<void> P2pChannels::close(const std::string& window, std::uint64_t handle) {
  auto c = owned(window, handle);
  if (!c) return fail(std::string(kNoChannel));
  forget(handle);
  shut(c);
  return {};
}

void P2pChannels::close_window(const std::string& window) {
  std::vector<std::shared_ptr<Open>> theirs;
  {
    std::lock_guard lock(mu_);
    closed_windows_.insert(window);
    for (const auto& [handle, c] : open_)
      if (c->window == window) theirs.push_back(c);
  }
  for (const auto& c : theirs) {
    forget(c->handle);
    shut(c);
  }
}

void P2pChannels::forget(std::uint64_t handle) {
  std::lock_guard lock(mu_);
  auto it = open_.find(handle);
  if (it == open_.end()) return;
  const std::string window = it->second->window;
  open_.erase(it);
  drop_hold(window);
}

void P2pChannels::drop_hold(const std::string& window) {
  auto it = held_.find(window);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

// Ends the channel without a p2p-closed event; never waits (the UI thread calls it).
void P2pChannels::shut(const std::shared_ptr<Open>& c) {
  c->stop = true;
  asio::co_spawn(c->strand, [c]() -> asio::awaitable<void> {
    c->channel->close();
    c->channel->changes().notify();  // its reader ends now
    co_await c->peer->close();
  }, asio::detached);
}

}  // namespace lw::desktop
