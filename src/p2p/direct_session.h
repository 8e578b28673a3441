// The host's answer to one viewer's offer: a peer connection that answers
// through the offer's reply topic, waits for the viewer's data channel and then
// bridges it to the viewer endpoint of the host's own server, so the viewer
// protocol runs over the channel exactly as over a relayed websocket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "host/ws_client.h"
#include "p2p/channel_sign_in.h"
#include "p2p/far_end_allowance.h"
#include "p2p/session_slots.h"
#include "p2p/signal_payload.h"
#include "p2p/webrtc_peer.h"

namespace lw::p2p {

// What a session uses of the world; the blocking ones run on `blocking`.
struct DirectSessionServices {
  // STUN entries, then TURN entries when credentials could be had (blocking).
  std::function<std::vector<IceServer>()> ice_servers;
  // The STUN entries alone (not blocking), for when the lookup above fails as a
  // task; none when unset.
  std::function<std::vector<IceServer>()> stun_servers;
  // The relay address to put into the answer; empty when none.
  std::function<std::string()> relay_url;
  // Publishes `payload` on `topic` (blocking); the error is "signaling failed: …".
  std::function<Result<void>(const std::string& topic, const std::string& payload)> post_signal;
  // What the host's end of a channel asks of the host for the window's sign-in
  // (channel_sign_in.h; not blocking). Unset, no window can sign in over a
  // channel.
  HostSignIn sign_in;
  // Pool for blocking work.
  boost::asio::any_io_executor blocking;
  // Local addresses ICE gathers on (empty: every interface).
  std::vector<std::string> local_addresses = ice_addresses_from_env();
  host::WsConnectOptions ws_options;
  std::chrono::milliseconds gather_limit{5000};
  // The viewer gives up 7 s after it has our answer (the page's time for the
  // channel to open); 3 s more cover the answer's way through the topic
  // service. A negotiation that has not opened by then never will.
  std::chrono::milliseconds channel_limit{10000};
  // How long the window has to confirm the sign-in's exchange (tests shorten it).
  std::chrono::milliseconds confirmation_wait = kConfirmationWait;
  // A channel that proved nothing is held this long from its open until the
  // server's challenge, and from that until the window proved the password;
  // then it ends. A window does either in a round trip or two.
  std::chrono::milliseconds challenge_wait{10000};
  std::chrono::milliseconds proof_wait{15000};
  // How many channels one far end may open a minute; shared by every session
  // made with these services.
  std::shared_ptr<FarEndAllowance> far_ends = std::make_shared<FarEndAllowance>();
  // How long a message to the viewer may wait for the channel to drain.
  std::chrono::milliseconds send_stall_limit = kSendStallLimit;
  // When a viewer that went silent counts as gone.
  Liveness liveness;
};

// Where a session's channel leads: the id the host is registered under and the
// websocket address of its server's viewer endpoint. With the token the
// server gave the host's connection, each connect names the channel's far
// end, by which the server then counts and records it; never sent to a window.
struct ChannelTarget {
  std::string host_id;
  std::string viewer_address;
  std::string direct_token = {};
};

// Runs one session to its end on the calling coroutine's strand. Nothing when
// the bridge ran; otherwise the error text ("direct connection failed",
// "partner never connected (network blocks direct connections)",
// "local server: …", "signaling failed: …", or the WebRTC stack's text).
// `slot` is held while the session runs (session_slots.h); a negotiation that
// never opened gives it back as soon as it gives up, before its connection is
// torn down, and a session whose slot went to a newcomer ends at once.
boost::asio::awaitable<Result<void>> p2p_session(Envelope offer, ChannelTarget target,
                                                 const DirectSessionServices& services, SlotLease slot = {});

// What a viewer hears whose far end has opened its minute's channels.
inline constexpr std::string_view kTooManyChannels = "Too many connection attempts. Wait a minute and try again.";

// Bridges a channel that opened at `opened` to the websocket at the target's
// viewer address until either side ends, the peer connection fails, the
// channel has proved nothing in time or its slot went to a newcomer. The
// first text must be a connect for the target's host, or the channel is
// refused and ends before the server is contacted; the sign-in runs as
// channel_sign_in.h says. `far_end`: the address ICE saw, named to the server
// with the target's token. "local server: …" when the websocket cannot be
// opened.
boost::asio::awaitable<Result<void>> bridge_channel(WebRtcPeer& peer, DataChannel& channel, ChannelTarget target,
                                                    std::string far_end, const DirectSessionServices& services,
                                                    SlotLease& slot, std::chrono::steady_clock::time_point opened);

}  // namespace lw::p2p
